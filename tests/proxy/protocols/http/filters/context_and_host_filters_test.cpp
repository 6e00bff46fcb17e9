// The first filters of a request: reset, context capture and the Host checks.
#include <gtest/gtest.h>

#include "filter_test_support.hpp"
#include "logging/capture.hpp"
#include "proxy/protocols/http/filters/context_setter.hpp"
#include "proxy/protocols/http/filters/host_header_checker.hpp"
#include "proxy/protocols/http/filters/http_reset_message_state.hpp"

namespace velder::proxy {
namespace {

using test::new_context;
using test::request_message;
using test::run;

TEST(ContextSetter, RecordsTheRequestAsReceivedWithSecretsRedacted) {
    logging::CapturedLines log;
    auto c = new_context();
    auto m = request_message("PATCH", "http://api.example/v1/x?token=abc",
                             {{"Host", "api.example"},
                              {"Authorization", "Bearer s3cret"},
                              {"X-Vault-Token", "hvs.1"},
                              {"Proxy-Authorization", "Basic cHc="},
                              {"X-Amz-Date", "20240101T000000Z"},
                              {"Accept", "a\tb"},
                              {"host", "second.example"},
                              {"X-Bin", "caf\xc3\xa9 \"q\""},
                              {"Cookie", "sid=\x80"}});
    ContextSetter setter;
    run(setter, c, m);

    EXPECT_EQ(c.method, "PATCH");
    EXPECT_EQ(c.version, "HTTP/1.1");
    EXPECT_EQ(c.uri, "http://api.example/v1/x");
    EXPECT_EQ(c.timestamp.size(), 24u);
    EXPECT_TRUE(c.timestamp.ends_with("Z"));
    EXPECT_EQ(c.connection_id, "conn-1");
    // Each name where it first appears, with all of its values together.
    const std::vector<ContextHeader> expected = {
        {"host", "api.example"},          {"host", "second.example"},
        {"authorization", "***REDACTED***"}, {"x-vault-token", "***REDACTED***"},
        {"proxy-authorization", "***REDACTED***"}, {"x-amz-date", "20240101T000000Z"},
        {"accept", "a\tb"},
    };
    EXPECT_EQ(c.headers, expected);
    // Values that are not visible text are left out, each with one line; a
    // listed header's value never reaches the line.
    EXPECT_TRUE(log.has_message(
        "Could not convert key X-Bin: \"caf\\xc3\\xa9 \\\"q\\\"\", failed to convert header to a str"));
    EXPECT_TRUE(log.has_message("Could not convert key Cookie: \"***REDACTED***\", failed to convert header to a str"));
    EXPECT_FALSE(log.contains("sid="));
    EXPECT_TRUE(m.request.has_value());
}

// Short lists and long ones (past the size compared in place) group alike:
// each name where it first appears, case ignored, values in order.
TEST(ContextSetter, FieldsGroupedByNameAtAnySize) {
    for (const std::size_t filler : {std::size_t{0}, std::size_t{40}}) {
        http::HeaderList fields{{"A", "1"}, {"b", "2"}, {"a", "3"}, {"C", "4"}, {"B", "5"}};
        for (std::size_t i = 0; i < filler; ++i) fields.append("x-" + std::to_string(i % 20), std::to_string(i));
        fields.append("c", "last");
        std::vector<std::string> order;
        for (const http::Header* h : fields_grouped_by_name(fields)) order.push_back(h->name + "=" + h->value);
        std::vector<std::string> expected = {"A=1", "a=3", "b=2", "B=5", "C=4", "c=last"};
        for (std::size_t name = 0; name < std::min<std::size_t>(filler, 20); ++name) {
            for (std::size_t i = name; i < filler; i += 20)
                expected.push_back("x-" + std::to_string(name) + "=" + std::to_string(i));
        }
        EXPECT_EQ(order, expected) << filler;
    }
}

TEST(ContextSetter, OriginFormTargetAndAFreshConnectionId) {
    auto c = new_context();
    c.connection_id.clear();
    auto m = request_message("GET", "/p?q=1", {{"Host", "h"}});
    m.request->head.version = 10;
    ContextSetter setter;
    run(setter, c, m);
    EXPECT_EQ(c.uri, "/");
    EXPECT_EQ(c.version, "HTTP/1.0");
    ASSERT_EQ(c.connection_id.size(), 36u);
    EXPECT_EQ(c.connection_id[14], '4');
}

// Values are checked several bytes at a time: a byte outside tab and
// 0x20-0x7E is found at every place of every length around the word size,
// and the bytes at the edges of the range pass.
TEST(ContextSetter, VisibleHeaderTextAtEveryLengthAndPlace) {
    const std::string visible = "\t ~aZ0!\"\\\x7e";
    for (std::size_t n = 0; n <= 25; ++n) {
        std::string value;
        for (std::size_t i = 0; i < n; ++i) value += visible[i % visible.size()];
        EXPECT_TRUE(is_visible_header_text(value)) << n;
        for (std::size_t at = 0; at < n; ++at) {
            for (const char bad : {'\x00', '\x08', '\x0a', '\x1f', '\x7f', '\x80', '\xff'}) {
                std::string v = value;
                v[at] = bad;
                EXPECT_FALSE(is_visible_header_text(v)) << n << " " << at << " " << int(bad);
            }
        }
    }
}

TEST(HttpResetMessageState, ClearsWhatTheLastMessageLeft) {
    auto c = new_context();
    c.error_message = "x";
    c.error_detail = "y";
    c.result = controlplane::OutcomeResult::Modified;
    c.severity = directive::EventSeverity::Error;
    c.event = "{}";
    c.response_ready = true;
    c.injection_results = {true};
    WorkloadMessage m;
    HttpResetMessageState reset;
    run(reset, c, m);
    EXPECT_FALSE(c.error_message || c.error_detail || c.event || c.response_ready);
    EXPECT_EQ(c.result, controlplane::OutcomeResult::Passthrough);
    EXPECT_EQ(c.severity, directive::EventSeverity::Info);
    EXPECT_EQ(c.injection_results, std::vector<bool>{true});
}

struct HostCase {
    const char* name;
    WorkloadMessage message;
    bool tunnel;
    std::optional<std::uint16_t> status;  // none: the request goes on
    std::optional<std::string> error_message;
    std::optional<std::string> forwarded_host = std::nullopt;  // the Host the request goes on with, when it does
};

WorkloadMessage h2_message(const std::string& authority, std::initializer_list<http::Header> headers) {
    auto m = request_message("GET", "/", headers);
    m.request->head.version = 20;
    m.request->head.authority = authority;
    m.request->head.scheme = "http";
    return m;
}

TEST(HostHeaderChecker, AnswersRequestsWithoutOrWithAMismatchedHost) {
    const std::string mismatch = "Host HTTP Header 'b.example' does not match the request target's host 'a.example'";
    std::vector<HostCase> cases;
    cases.push_back({"no Host", request_message("GET", "/", {}), false, 400, "Missing Host HTTP Header"});
    cases.push_back(
        {"empty Host", request_message("GET", "/", {{"Host", ""}}), false, 400, "Invalid Host HTTP Header"});
    cases.push_back({"two Hosts", request_message("GET", "/", {{"Host", "a"}, {"Host", "b"}}), false, 400,
                     "Multiple Host HTTP Headers"});
    cases.push_back({"two equal Hosts", request_message("GET", "http://a/", {{"Host", "a"}, {"host", "a"}}), false,
                     400, "Multiple Host HTTP Headers"});
    cases.push_back({"absolute target naming another host",
                     request_message("GET", "http://a.example/x", {{"Host", "b.example"}}), false, 400, mismatch});
    // The target's authority, not the Host, names the port: they must agree.
    cases.push_back({"Host without the target's port",
                     request_message("GET", "http://API.example:8080/x", {{"Host", "api.example"}}), false, 400,
                     "Host HTTP Header 'api.example' does not match the request target's authority "
                     "'API.example:8080'"});
    cases.push_back({"Host with another port", request_message("GET", "http://a:8080/x", {{"Host", "a:9090"}}), false,
                     400, "Host HTTP Header 'a:9090' does not match the request target's authority 'a:8080'"});
    cases.push_back({"Host with a port, target without",
                     request_message("GET", "http://a/x", {{"Host", "a:8080"}}), false, 400,
                     "Host HTTP Header 'a:8080' does not match the request target's authority 'a'"});
    cases.push_back({"Host port that is no number", request_message("GET", "http://a/x", {{"Host", "a:+80"}}), false,
                     400, "Invalid Host HTTP Header"});
    // Agreeing Hosts go on as the authority says it.
    cases.push_back({"same host other case and explicit port",
                     request_message("GET", "http://API.example:8080/x", {{"Host", "api.example:8080"}}), false,
                     std::nullopt, std::nullopt, "API.example:8080"});
    cases.push_back({"the scheme's own port written out", request_message("GET", "https://a/x", {{"Host", "a:443"}}),
                     false, std::nullopt, std::nullopt, "a"});
    cases.push_back({"user info left out of the Host",
                     request_message("GET", "http://u:p@a:81/x", {{"Host", "a:81"}}), false, std::nullopt,
                     std::nullopt, "a:81"});
    cases.push_back({"IPv6 authority", request_message("GET", "http://[::1]:81/x", {{"Host", "[0::1]:81"}}), false,
                     std::nullopt, std::nullopt, "[::1]:81"});
    cases.push_back({"origin form keeps its Host", request_message("GET", "/x", {{"Host", "A.example:81"}}), false,
                     std::nullopt, std::nullopt, "A.example:81"});
    cases.push_back({"tunnel, same host", request_message("GET", "/", {{"Host", "DB.example:443"}}), true,
                     std::nullopt, std::nullopt});
    cases.push_back({"tunnel, another host", request_message("GET", "/", {{"Host", "evil.example"}}), true, 421,
                     "Host HTTP Header 'evil.example' does not match the tunnel's host 'db.example'"});
    // Values that name the tunnel's host only to a reader that gives up on
    // the rest: refused before anything is looked up for them.
    for (const char* hostile :
         {"evil.example:443#:@db.example", "evil.example:443/:@db.example", "evil.example:443:@db.example",
          "u@db.example", "evil.example?@db.example", "evil.example\\@db.example", "db.example evil.example",
          "db.example, evil.example", "db.example:"}) {
        cases.push_back(
            {hostile, request_message("GET", "/", {{"Host", hostile}}), true, 400, "Invalid Host HTTP Header"});
    }
    cases.push_back({"tunnel, same host without a port", request_message("GET", "/", {{"Host", "db.example"}}), true,
                     std::nullopt, std::nullopt, "db.example"});
    cases.push_back({"tunnel, another port", request_message("GET", "/", {{"Host", "db.example:8443"}}), true, 421,
                     "Host HTTP Header 'db.example:8443' does not match the tunnel's authority 'db.example:443'"});
    cases.push_back({"tunnel, absolute target naming another host",
                     request_message("GET", "https://evil.example/x", {{"Host", "evil.example"}}), true, 421,
                     "Host HTTP Header 'evil.example' does not match the tunnel's host 'db.example'"});
    cases.push_back({"tunnel, absolute target with user info naming another host",
                     request_message("GET", "https://db.example@evil.example/x", {{"Host", "db.example"}}), true, 400,
                     "Host HTTP Header 'db.example' does not match the request target's host 'evil.example'"});
    cases.push_back({"another host outside a tunnel", request_message("GET", "/", {{"Host", "evil.example"}}), false,
                     std::nullopt, std::nullopt});
    // HTTP/2: :authority is the target's authority.
    cases.push_back({":authority naming another host", h2_message("a.example", {{"host", "b.example"}}), false, 400,
                     mismatch});
    cases.push_back({":authority naming another port", h2_message("a:81", {{"host", "a:82"}}), false, 400,
                     "Host HTTP Header 'a:82' does not match the request target's authority 'a:81'"});
    cases.push_back({":authority and an agreeing host", h2_message("a:80", {{"host", "A"}}), false, std::nullopt,
                     std::nullopt, "a:80"});
    cases.push_back({":authority with user info", h2_message("u@a.example", {{"host", "a.example"}}), false, 400,
                     "Invalid request target authority \"u@a.example\": unexpected character in authority"});
    cases.push_back({":authority hostile in a tunnel",
                     h2_message("evil.example:443:@db.example", {{"host", "evil.example:443:@db.example"}}), true, 400,
                     "Invalid Host HTTP Header"});
    cases.push_back({":authority naming another host in a tunnel",
                     h2_message("evil.example:443", {{"host", "evil.example:443"}}), true, 421,
                     "Host HTTP Header 'evil.example' does not match the tunnel's host 'db.example'"});
    // An absolute DNS name is the tunnel's host too.
    cases.push_back({"tunnel, the host's absolute name", request_message("GET", "/", {{"Host", "DB.example."}}), true,
                     std::nullopt, std::nullopt, "DB.example."});
    cases.push_back({"tunnel, the host's absolute name and port",
                     request_message("GET", "/", {{"Host", "db.example.:443"}}), true, std::nullopt, std::nullopt,
                     "db.example.:443"});
    cases.push_back({":authority with the tunnel host's absolute name",
                     h2_message("db.example.", {{"host", "db.example."}}), true, std::nullopt, std::nullopt});
    cases.push_back({"tunnel, two trailing dots", request_message("GET", "/", {{"Host", "db.example.."}}), true, 421,
                     "Host HTTP Header 'db.example..' does not match the tunnel's host 'db.example'"});
    // A tunnel inside the tunnel would go wherever it names.
    cases.push_back({"CONNECT in a tunnel", request_message("CONNECT", "db.example:443", {{"Host", "db.example:443"}}),
                     true, 400, "CONNECT inside a tunnel is not forwarded"});
    cases.push_back({"authority form", request_message("GET", "db.example:443", {{"Host", "db.example:443"}}), true,
                     400, "Unsupported request target form"});
    // Only http and https name an origin.
    cases.push_back({"another scheme", request_message("GET", "ws://a.example/", {{"Host", "a.example"}}), false, 400,
                     "Unsupported scheme ws"});
    // A host an address parser reads as an address that it is not written as.
    cases.push_back(
        {"number as host", request_message("GET", "/", {{"Host", "127.1"}}), false, 400, "Invalid Host HTTP Header"});
    cases.push_back({"number as target host", request_message("GET", "http://0x7f.1/", {{"Host", "0x7f.1"}}), false,
                     400, "Invalid Host HTTP Header"});
    for (auto& k : cases) {
        SCOPED_TRACE(k.name);
        logging::CapturedLines log;
        auto c = new_context();
        c.target_authority = k.tunnel ? std::optional<std::string>("db.example:443") : std::nullopt;
        c.decrypted_tunnel = k.tunnel;
        HostHeaderChecker checker;
        run(checker, c, k.message);
        if (!k.status) {
            ASSERT_TRUE(k.message.request.has_value());
            EXPECT_FALSE(k.message.response.has_value());
            if (k.forwarded_host) {
                EXPECT_EQ(k.message.request->head.headers.get_all("host"),
                          std::vector<std::string_view>{*k.forwarded_host});
            }
            EXPECT_EQ(c.severity, directive::EventSeverity::Info);
            EXPECT_FALSE(c.response_ready);
            continue;
        }
        EXPECT_FALSE(k.message.request.has_value());
        ASSERT_TRUE(k.message.response.has_value());
        EXPECT_EQ(k.message.response->head.status, *k.status);
        EXPECT_EQ(k.message.response->body.buffered(), "");
        EXPECT_TRUE(c.response_ready);
        EXPECT_EQ(c.severity, directive::EventSeverity::Error);
        EXPECT_EQ(c.error_message, k.error_message);
        EXPECT_TRUE(log.contains("ERROR korvel_proxy::protocols::http::filters::host_header_checker"));
    }
}

}  // namespace
}  // namespace velder::proxy
