// Where a request goes: the destination rewrite and the loop check.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "filter_test_support.hpp"
#include "logging/capture.hpp"
#include "proxy/protocols/http/filters/destination_setter.hpp"
#include "proxy/protocols/http/filters/hop_fields_remover.hpp"
#include "proxy/protocols/http/filters/connect_to_server.hpp"
#include "proxy/protocols/http/filters/loop_blocker.hpp"
#include "proxy/protocols/http/request_checks.hpp"
#include "proxy/protocols/http/request_sender.hpp"
#include "runtime/runtime.hpp"
#include "testing/mock_dns_forward_lookup.hpp"

namespace velder::proxy {
namespace {

using test::new_context;
using test::request_message;
using test::run;

directive::VelderDirective directive_with_endpoint(std::uint16_t port, bool tls) {
    directive::VelderDirective d;
    directive::VelderDirectiveServerWorkloadServiceEndpoint e;
    e.host = "api.example";
    e.port = port;
    e.tls = tls;
    d.server_workload.service_endpoint = e;
    return d;
}

TEST(DestinationSetter, RewritesTheTargetIntoAnAbsoluteUriWithPort) {
    struct Case {
        const char* target;
        const char* host;
        std::optional<directive::VelderDirective> directive;
        const char* expected;
        const char* warning;  // or empty
    };
    const Case cases[] = {
        {"http://example.com/a?b=1", "example.com", {}, "http://example.com:80/a?b=1", ""},
        {"http://example.com/a?b=1", "example.com:8080", {}, "http://example.com:8080/a?b=1", ""},
        {"http://example.com:9090/a", "example.com", {}, "http://example.com:9090/a", ""},
        {"https://example.com", "example.com", {}, "https://example.com:443/", ""},
        {"/a",
         "example.com",
         {},
         "http://example.com:80/a",
         "Unable to get a URI scheme from the request. Defaulting to: http."},
        {"/a", "example.com", directive_with_endpoint(443, true), "https://example.com:443/a", ""},
        {"http://example.com/a", "example.com:8080", directive_with_endpoint(8443, false), "http://example.com:8443/a",
         ""},
        {"HTTPS://example.com/a", "example.com", {}, "https://example.com:443/a", ""},
        {"hTTp://example.com/a", "example.com", {}, "http://example.com:80/a", ""},
        {"http://[::1]/x", "[::1]:8081", {}, "http://[::1]:8081/x", ""},
        {"http://[::1]/x", "[::1]", {}, "http://[::1]:80/x", ""},
        {"http://[0:0::1]/x", "[0:0::1]:81", {}, "http://[::1]:81/x", ""},
        {"/a",
         "my_host",
         {},
         "http://my_host:80/a",
         "Unable to get a URI scheme from the request. Defaulting to: http."},
        {"/a", "my_host:81", {}, "http://my_host:81/a", ""},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.target + std::string(" Host ") + k.host);
        logging::CapturedLines log;
        auto c = new_context();
        if (k.directive) c.directive = std::make_shared<const directive::VelderDirective>(*k.directive);
        auto m = request_message("GET", k.target, {{"Host", k.host}});
        DestinationSetter setter;
        run(setter, c, m);
        ASSERT_TRUE(m.request.has_value());
        EXPECT_EQ(m.request->head.target, k.expected);
        // What the later filters read is what the new target says.
        EXPECT_EQ(uri_text(*c.request_target.get(m.request->head)), k.expected);
        EXPECT_EQ(c.request_target.port(m.request->head), uri_port(*parse_request_uri(k.expected)));
        if (*k.warning) EXPECT_TRUE(log.has_message(k.warning));
        // The query never reaches the log.
        EXPECT_FALSE(log.contains("b=1"));
        EXPECT_EQ(c.severity, directive::EventSeverity::Info);
    }
}

// A target rewritten after an earlier filter read it (the query injector,
// the HTTP/2 reading) is the one the destination is made from.
TEST(DestinationSetter, ReadsTheTargetAsItIsNow) {
    auto c = new_context();
    auto m = request_message("GET", "http://example.com/a?b=1", {{"Host", "example.com"}});
    http::RequestHead& head = m.request->head;
    c.request_target.get(head);
    head.target = "http://example.com/a?b=1&token=t";
    DestinationSetter setter;
    run(setter, c, m);
    ASSERT_TRUE(m.request.has_value());
    EXPECT_EQ(head.target, "http://example.com:80/a?b=1&token=t");

    auto h2c = new_context();
    auto h2 = request_message("GET", "/p", {{"Host", "api.example"}});
    http::RequestHead& h2_head = h2.request->head;
    h2_head.version = 20;
    h2c.request_target.get(h2_head);
    h2_head.authority = "api.example";
    h2_head.scheme = "https";
    run(setter, h2c, h2);
    ASSERT_TRUE(h2.request.has_value());
    EXPECT_EQ(h2_head.target, "/p");
    EXPECT_EQ(h2_head.authority, "api.example:443");
    EXPECT_EQ(uri_text(*h2c.request_target.get(h2_head)), "https://api.example:443/p");
}

TEST(DestinationSetter, InsideATunnelTheDestinationIsHttpsOnTheTunnelsPort) {
    for (bool with_endpoint : {false, true}) {
        logging::CapturedLines log;
        auto c = new_context();
        c.target_authority = "db.example:8443";
        c.decrypted_tunnel = true;
        if (with_endpoint) c.directive = std::make_shared<const directive::VelderDirective>(directive_with_endpoint(9000, false));
        auto m = request_message("GET", "/q?x=1", {{"Host", "db.example"}});
        DestinationSetter setter;
        run(setter, c, m);
        ASSERT_TRUE(m.request.has_value());
        EXPECT_EQ(m.request->head.target, with_endpoint ? "http://db.example:9000/q?x=1" : "https://db.example:8443/q?x=1");
        EXPECT_FALSE(log.contains("Defaulting to: http"));
    }
}

TEST(DestinationSetter, AnswersTargetsItCannotRewriteWith400) {
    struct Case {
        const char* method;
        const char* target;
        const char* host;
        const char* reason;
    } cases[] = {
        {"GET", "/", "caf\xc3\xa9.example", "Invalid Host HTTP Header"},
        {"GET", "/", "a b", "Invalid Host HTTP Header"},
        // Nothing but host and port: no text that a URI parser or the server
        // could read as naming another host.
        {"GET", "/", "u@h.example", "Invalid Host HTTP Header"},
        {"GET", "/", "a:b", "Invalid Host HTTP Header"},
        {"GET", "/", "evil.example:8443#:@tun.example", "Invalid Host HTTP Header"},
        {"GET", "/", "evil.example:8443/:@tun.example", "Invalid Host HTTP Header"},
        {"GET", "/", "h.example:", "Invalid Host HTTP Header"},
        {"GET", "/", "", "Invalid Host HTTP Header"},
        {"GET", "example.com:443", "example.com", "Unsupported request target form"},
        {"OPTIONS", "*", "example.com", "Unsupported request target form"},
        {"CONNECT", "example.com:443", "example.com:443", "Unsupported request target form"},
        {"GET", "ws://example.com/", "example.com", "Unsupported scheme ws"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.target + std::string(" Host ") + k.host);
        auto c = new_context();
        auto m = request_message(k.method, k.target, {{"Host", k.host}});
        DestinationSetter setter;
        run(setter, c, m);
        EXPECT_FALSE(m.request.has_value());
        ASSERT_TRUE(m.response.has_value());
        EXPECT_EQ(m.response->head.status, 400);
        EXPECT_EQ(m.response->body.buffered(), "");
        EXPECT_EQ(c.severity, directive::EventSeverity::Error);
        EXPECT_EQ(c.error_message, k.reason);
    }
}

TEST(LoopBlocker, RefusesTheAgentsOwnListenersOnly) {
    struct Case {
        const char* target;
        const char* lookup;
        std::optional<const char*> resolved;  // none: the lookup fails
        bool own;
    } cases[] = {
        {"http://127.0.0.1:8000/", "127.0.0.1:8000", "127.0.0.1:8000", true},
        {"http://localhost:38080/", "localhost:38080", "127.0.0.1:38080", true},
        {"http://[::1]:8000/", "[::1]:8000", "[::1]:8000", true},
        {"http://127.0.0.1:8001/", "127.0.0.1:8001", "127.0.0.1:8001", false},
        {"http://nowhere.invalid:80/", "nowhere.invalid:80", std::nullopt, false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.target);
        logging::CapturedLines log;
        auto dns = std::make_shared<testing::MockDnsForwardLookup>();
        if (k.resolved) {
            dns->expect_resolve().with(std::string(k.lookup)).once().returns(*net::parse_socket_address(*k.resolved));
        } else {
            dns->expect_resolve().once().returns(tl::unexpected(ServerWorkloadError{"no such host", {}}));
        }
        LoopBlocker blocker(dns, [](const net::SocketAddress& a) {
            return net::is_loopback(a.ip) && (a.port == 8000 || a.port == 38080);
        });
        auto c = new_context();
        auto m = request_message("GET", k.target, {{"Host", "x"}});
        run(blocker, c, m);
        dns->checkpoint();
        if (!k.own) {
            EXPECT_TRUE(m.request.has_value());
            EXPECT_EQ(c.severity, directive::EventSeverity::Info);
            if (!k.resolved) {
                EXPECT_TRUE(log.has_message("Unable to resolve the address nowhere.invalid:80. Error message: no such host"));
            }
            continue;
        }
        ASSERT_TRUE(m.response.has_value());
        EXPECT_EQ(m.response->head.status, 403);
        EXPECT_EQ(m.response->body.buffered(), "Velder not allowed to connect to itself.");
        EXPECT_EQ(c.error_message, "Velder not allowed to connect to itself.");
        EXPECT_EQ(c.severity, directive::EventSeverity::Error);
        EXPECT_TRUE(log.has_message("LoopBlocker filter end."));
    }
}

// The chain's first try: an address is checked at once, a name is left for
// the look-up untouched; the target is read as it is now, even after a
// filter rewrote it.
TEST(LoopBlocker, AnAddressNeedsNoLookUpAndANameWaitsForIt) {
    const struct {
        const char* read_first;  // what the target was when a filter read it, or empty
        const char* target;
        bool waits;
        bool own;
    } cases[] = {
        {"", "http://127.0.0.1:8000/", false, true},
        {"", "http://[::1]:8000/", false, true},
        {"", "http://127.0.0.1:8001/", false, false},
        {"", "/no-authority", false, false},
        {"", "http://localhost:8000/", true, false},
        {"http://localhost:8000/", "http://127.0.0.1:8000/", false, true},
        {"http://127.0.0.1:8000/", "http://localhost:8000/", true, false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.target);
        logging::CapturedLines log;
        auto dns = std::make_shared<testing::MockDnsForwardLookup>();
        LoopBlocker blocker(dns, [](const net::SocketAddress& a) { return net::is_loopback(a.ip) && a.port == 8000; });
        auto c = new_context();
        auto m = request_message("GET", *k.read_first ? k.read_first : k.target, {{"Host", "x"}});
        c.request_target.get(m.request->head);
        m.request->head.target = k.target;
        const auto now = blocker.filter_now(c, m);
        dns->checkpoint();
        EXPECT_EQ(now == HttpFilter::Now::must_wait, k.waits);
        if (k.waits) {
            // Nothing done yet: the filter itself runs next.
            EXPECT_TRUE(m.request.has_value());
            EXPECT_FALSE(log.has_message("LoopBlocker filter start."));
            continue;
        }
        EXPECT_TRUE(log.has_message("LoopBlocker filter start."));
        EXPECT_EQ(m.response.has_value(), k.own);
        if (k.own) {
            EXPECT_EQ(m.response->head.status, 403);
            EXPECT_EQ(c.error_message, "Velder not allowed to connect to itself.");
        }
    }
}

// Without a test of its own the filter uses the process-wide one, which
// counts the service port as the agent's own too.
TEST(LoopBlocker, DefaultsToTheProcessWideOwnListenerTest) {
    auto dns = std::make_shared<testing::MockDnsForwardLookup>();
    dns->expect_resolve().once().returns(*net::parse_socket_address("0.0.0.0:51234"));
    LoopBlocker blocker(dns);
    auto c = new_context();
    auto m = request_message("GET", "http://0.0.0.0:51234/quit", {{"Host", "0.0.0.0:51234"}});
    run(blocker, c, m);
    ASSERT_TRUE(m.response.has_value());
    EXPECT_EQ(m.response->head.status, 403);
}

// Without its debug lines the filter hands the sender's awaitable on as it
// is; with them it is a coroutine of its own. Either way the request is sent
// once and the response is the sender's; only the lines differ.
TEST(ConnectToServer, SendsTheSameWayWithOrWithoutItsDebugLines) {
    struct CountingSender final : RequestSender {
        int sent = 0;
        boost::asio::awaitable<void> send_out_request(HttpFilterContext&, WorkloadMessage& message) override {
            ++sent;
            message.request.reset();
            http::Response response;
            response.head.status = 204;
            message.response = std::move(response);
            co_return;
        }
    };
    runtime::Runtime rt{{.worker_threads = 1, .blocking_threads = 1}};
    for (const auto level : {logging::Level::info, logging::Level::debug}) {
        SCOPED_TRACE(static_cast<int>(level));
        const bool debug = level == logging::Level::debug;
        auto sender = std::make_shared<CountingSender>();
        ConnectToServer forwarding(sender);
        logging::CapturedLines log{level};
        auto c = new_context();
        auto m = request_message("GET", "http://api.example/", {{"Host", "api.example"}});
        runtime::block_on(rt, forwarding.filter(c, m));
        EXPECT_EQ(sender->sent, 1);
        ASSERT_TRUE(m.response.has_value());
        EXPECT_EQ(m.response->head.status, 204);
        EXPECT_FALSE(m.request.has_value());
        EXPECT_EQ(log.has_message("ConnectToServer filter start."), debug);
        EXPECT_EQ(log.has_message("ConnectToServer filter end."), debug);
        // A message a filter answered already is not sent.
        log.clear();
        runtime::block_on(rt, forwarding.filter(c, m));
        EXPECT_EQ(sender->sent, 1);
        EXPECT_EQ(log.has_message("ConnectToServer filter start."), debug);
        EXPECT_FALSE(log.has_message("ConnectToServer filter end."));
    }
}

// The forwarding itself never connects to one of the agent's listeners,
// whatever the loop filter's earlier look-up said: every address the name
// lists is checked before it is tried; the answer is the loop filter's.
TEST(ConnectToServer, RefusesTheAgentsOwnListenersWithoutConnecting) {
    runtime::Runtime rt{{.worker_threads = 1, .blocking_threads = 1}};
    namespace asio = boost::asio;
    asio::ip::tcp::acceptor listener(rt.executor(), {asio::ip::make_address("127.0.0.1"), 0});
    listener.non_blocking(true);
    const auto port = listener.local_endpoint().port();
    int asked = 0;
    ConnectToServer forwarding(new_request_sender(ForwardingLimits{}, [&](const net::SocketAddress& a) {
        ++asked;
        return a.port == port;
    }));
    for (const std::string host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(host);
        logging::CapturedLines log;
        auto c = new_context();
        auto m = request_message("GET", "http://" + host + ":" + std::to_string(port) + "/", {{"Host", host}});
        runtime::block_on(rt, forwarding.filter(c, m));
        ASSERT_TRUE(m.response.has_value());
        EXPECT_EQ(m.response->head.status, 403);
        EXPECT_EQ(m.response->body.buffered(), "Velder not allowed to connect to itself.");
        EXPECT_EQ(c.error_message, "Velder not allowed to connect to itself.");
        EXPECT_EQ(c.severity, directive::EventSeverity::Error);
        EXPECT_TRUE(c.response_ready);
    }
    EXPECT_GE(asked, 2);
    boost::system::error_code ec;
    asio::ip::tcp::socket accepted(rt.executor());
    listener.accept(accepted, ec);
    EXPECT_EQ(ec, asio::error::would_block) << "the forwarding connected to the listener";
}

TEST(HopFieldsRemover, DropsTheFieldsMeantForThisHopOnly) {
    auto c = new_context();
    auto m = request_message("POST", "http://h.example/p",
                             {{"Host", "h.example"},
                              {"Connection", "keep-alive, X-Private"},
                              {"X-Private", "1"},
                              {"Keep-Alive", "timeout=5"},
                              {"Proxy-Connection", "keep-alive"},
                              {"TE", "trailers"},
                              {"Upgrade", "h2c"},
                              {"Expect", "100-continue"},
                              {"Proxy-Authorization", "Basic c2VjcmV0"},
                              {"Content-Length", "0"},
                              {"X-Kept", "2"}});
    HopFieldsRemover remover;
    run(remover, c, m);
    ASSERT_TRUE(m.request.has_value());
    std::vector<std::string> names;
    for (const auto& h : m.request->head.headers) names.push_back(h.name);
    EXPECT_EQ(names, (std::vector<std::string>{"Host", "Content-Length", "X-Kept"}));
}

// Connection may name any number of fields, in several fields and any case.
TEST(HopFieldsRemover, DropsEveryFieldConnectionNames) {
    auto c = new_context();
    auto m = request_message("GET", "http://h.example/p",
                             {{"Host", "h.example"},
                              {"connection", "x-a, X-B,,x-c"},
                              {"X-A", "1"},
                              {"CONNECTION", " x-d ,x-e, x-f-long-field-name-beyond-short-strings "},
                              {"x-b", "2"},
                              {"X-C", "3"},
                              {"X-D", "4"},
                              {"X-E", "5"},
                              {"X-F-Long-Field-Name-Beyond-Short-Strings", "6"},
                              {"X-G", "7"}});
    HopFieldsRemover remover;
    run(remover, c, m);
    ASSERT_TRUE(m.request.has_value());
    std::vector<std::string> names;
    for (const auto& h : m.request->head.headers) names.push_back(h.name);
    EXPECT_EQ(names, (std::vector<std::string>{"Host", "X-G"}));
}

// The hop names are told by their length and then a word at a time: every
// hop name with any one byte changed (to the other case, or to one that
// would read as that byte with its case bit set) is removed exactly when a
// plain case-insensitive comparison says it is a hop name.
TEST(HopFieldsRemover, TellsHopNamesAsACaseInsensitiveComparisonDoes) {
    const std::vector<std::string_view> hop_names{
        "te", "expect", "upgrade", "connection", "keep-alive", "proxy-connection", "proxy-authorization"};
    const auto is_hop = [&](std::string_view name) {
        return std::ranges::any_of(hop_names,
                                   [name](std::string_view hop) { return http::field_name_equals(name, hop); });
    };
    for (const std::string_view hop : hop_names) {
        for (std::size_t at = 0; at < hop.size(); ++at) {
            const auto own = static_cast<unsigned char>(hop[at]);
            for (const unsigned b : {unsigned{own}, own ^ 0x20u, own ^ 0x40u, 0x0Du, 0x2Du, 0x5Fu, 0xC5u, 0xE5u}) {
                std::string name(hop);
                name[at] = static_cast<char>(b);
                http::HeaderList fields{{"Host", "h.example"}, {name, "x"}, {"X-After", "1"}};
                remove_hop_by_hop_fields(fields);
                EXPECT_EQ(fields.size(), is_hop(name) ? 2u : 3u) << "name " << name;
                EXPECT_TRUE(fields.contains("X-After"));
            }
        }
    }
}

// Heads with many fields: hop fields and the fields Connection names are
// found wherever they stand, before Connection and past the 64th field.
TEST(HopFieldsRemover, FindsHopFieldsInLongHeads) {
    http::HeaderList fields;
    for (int i = 0; i < 70; ++i) fields.append("X-" + std::to_string(i), std::to_string(i));
    auto at = fields.begin();
    at[1].name = "X-Early";
    at[3].name = "Upgrade";
    at[66] = http::Header{"Connection", "x-early, X-LATE"};
    at[68].name = "TE";
    at[69].name = "x-late";
    remove_hop_by_hop_fields(fields);
    std::vector<std::string> expected;
    for (int i = 0; i < 66; ++i) {
        if (i != 1 && i != 3) expected.push_back("X-" + std::to_string(i));
    }
    expected.push_back("X-67");
    std::vector<std::string> names;
    for (const auto& h : fields) names.push_back(h.name);
    EXPECT_EQ(names, expected);
}

}  // namespace
}  // namespace velder::proxy
