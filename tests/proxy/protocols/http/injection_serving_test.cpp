// Credential injection through the serving agent: curl sends its requests
// through the agent's proxy port; the control plane is scripted; the server
// workload records the exact bytes each request arrived with.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "logging/capture.hpp"
#include "metrics/registry.hpp"
#include "testing/block_on.hpp"
#include "metrics/proxy_metrics.hpp"
#include "proxy/events/event_queue.hpp"
#include "proxy/protocols/http/body_codec.hpp"
#include "net/byte_stream.hpp"
#include "proxy/protocols/http/http_protocol_handler.hpp"
#include "runtime/runtime.hpp"
#include "support/temp_dir.hpp"
#include "testing/mock_control_plane_client.hpp"

namespace velder::proxy {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Keeps every request's bytes as they arrived; answers 200 "ok".
struct RecordingUpstream {
    tcp::acceptor acceptor;
    std::mutex mutex;
    std::vector<std::string> received;
    std::string reply_fields;  // more fields of its answer, each ending in CRLF
    explicit RecordingUpstream(asio::any_io_executor ex)
        : acceptor(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
    std::uint16_t port() const { return acceptor.local_endpoint().port(); }
    std::vector<std::string> requests() {
        std::lock_guard lock(mutex);
        return received;
    }
};

asio::awaitable<void> record_one(RecordingUpstream* up, tcp::socket s) {
    asio::streambuf buf;
    boost::system::error_code ec;
    co_await asio::async_read_until(s, buf, "\r\n\r\n", asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    std::string raw(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
    const auto head_end = raw.find("\r\n\r\n") + 4;
    std::size_t length = 0;
    std::string lower = raw.substr(0, head_end);
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (auto p = lower.find("\r\ncontent-length:"); p != std::string::npos) length = std::stoul(lower.substr(p + 17));
    if (raw.size() < head_end + length) {
        std::string rest(head_end + length - raw.size(), '\0');
        co_await asio::async_read(s, asio::buffer(rest), asio::redirect_error(asio::use_awaitable, ec));
        raw += rest;
    }
    {
        std::lock_guard lock(up->mutex);
        up->received.push_back(raw);
    }
    const std::string reply =
        "HTTP/1.1 200 OK\r\ncontent-length: 2\r\nconnection: close\r\n" + up->reply_fields + "\r\nok";
    co_await asio::async_write(s, asio::buffer(reply), asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<void> run_upstream(std::shared_ptr<RecordingUpstream> up) {
    for (;;) {
        auto s = co_await up->acceptor.async_accept(asio::use_awaitable);
        co_await record_one(up.get(), std::move(s));
    }
}

asio::awaitable<void> run_agent(std::shared_ptr<tcp::acceptor> acceptor, std::shared_ptr<HttpProtocolHandler> handler) {
    for (;;) {
        auto s = co_await acceptor->async_accept(asio::use_awaitable);
        const auto peer = s.remote_endpoint();
        net::SocketAddress client{*net::parse_ip_text(peer.address().to_string()), peer.port()};
        asio::co_spawn(co_await asio::this_coro::executor,
                       handler->handle_connection(net::box_tcp_stream(std::move(s)), client, 8000, runtime::Clock::now()),
                       asio::detached);
    }
}

std::string run_curl(const std::string& args) {
    FILE* p = ::popen(("curl -s -S --max-time 30 " + args + " 2>&1").c_str(), "r");
    std::string out;
    char buf[512];
    while (p && std::fgets(buf, sizeof buf, p)) out += buf;
    if (p) ::pclose(p);
    return out;
}

constexpr const char* kCanary = "CANARY-7f3c9e";

// The texts queued on the process-wide event queue so far (nothing reports
// them in these tests), taken out.
std::vector<std::string> take_events() {
    return testing::block_on([]() -> asio::awaitable<std::vector<std::string>> {
        auto queue = event_queue();
        auto locked = co_await queue->lock();
        std::vector<std::string> out(locked.texts().begin(), locked.texts().end());
        locked.texts().clear();
        co_return out;
    }());
}

std::string metrics_text() {
    std::string out;
    EXPECT_TRUE(metrics::encode(metrics::registry_of(metrics::proxy_metrics()), out).has_value());
    return out;
}

// The serving tasks share the sockets and the upstream, so that these
// outlive the tasks whatever ends first.
struct Agent {
    runtime::Runtime rt{{.worker_threads = 2, .blocking_threads = 1}};
    std::shared_ptr<RecordingUpstream> upstream_ptr = std::make_shared<RecordingUpstream>(rt.executor());
    std::shared_ptr<tcp::acceptor> acceptor_ptr = std::make_shared<tcp::acceptor>(
        rt.executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    RecordingUpstream& upstream = *upstream_ptr;
    tcp::acceptor& acceptor = *acceptor_ptr;
    std::shared_ptr<testing::MockControlPlaneClient> cp = std::make_shared<testing::MockControlPlaneClient>();

    // Serves with the control plane handing out this directive (its
    // service endpoint the recording upstream; `target_members` more
    // members of its target workload, each after a comma).
    void start(const std::string& http_inject_json, const std::string& target_members = "") {
        const std::string directive_json = R"({"version":"1.0.0","id":"d-inject","issuedAt":"t0","expirationTime":"t1",
            "targetWorkload":{"action":"forward","serviceEndpoint":{"applicationProtocol":"HTTP","transportProtocol":"TCP",
              "host":"127.0.0.1","port":)" + std::to_string(upstream.port()) + R"(,"tls":false})" + target_members + R"(,
              "filters":{"inject":{"http":)" + http_inject_json + "}}}}";
        cp->expect_get_directive().will([directive_json](std::string, std::string, std::string) -> testing::DirectiveOutcome {
            auto d = directive::parse_velder_directive(directive_json);
            return controlplane::DirectiveResult{std::move(*d), 300};
        });
        auto handler = std::make_shared<HttpProtocolHandler>(cp, caching::directive_cache(true), ConnectionProtocol::Http);
        rt.spawn(run_upstream(upstream_ptr)).detach();
        rt.spawn(run_agent(acceptor_ptr, handler)).detach();
    }
    std::string proxy() const { return "-x http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + " "; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(upstream.port()); }
};

TEST(InjectionThroughTheAgent, HeadersQueryAndGzipBodyLandByteForByte) {
    Agent agent;
    agent.start(R"({
            "headers":[{"action":"replace","Authorization":"Basic $USER:$PASS"},{"action":"delete","X-Remove":"x"}],
            "queryParameters":[{"action":"replace","key":"$PASS"}],
            "body":[{"action":"replace","path":"auth.password","value":"$PASS"}]})");
    std::atomic<int> credential_calls{0};
    agent.cp->expect_get_credentials().will([&](std::string, std::string, std::string, std::string,
                                                std::vector<std::string> names,
                                                controlplane::CollectedDataList) -> testing::CredentialsOutcome {
        ++credential_calls;
        controlplane::CredentialsResult r;
        for (const auto& n : names) r.credentials.push_back({n, n == "USER" ? "alice" : kCanary, false});
        r.ttl_secs = 300;
        return r;
    });
    take_events();
    const std::string proxy = agent.proxy();
    const std::string base = agent.base();
    auto& upstream = agent.upstream;
    logging::CapturedLines log(logging::Level::trace);
    EXPECT_EQ(run_curl(proxy + "-H 'X-Remove: a' -H 'x-remove: b' -H 'Authorization: workload' '" + base +
                       "/v1/items?a=1&key=old&a=2&b=%7e+x'"),
              "ok");
    const std::string json = R"({"z":1.50,"auth":{"user":"u","password":"p"},"n":12345678901234567890})";
    const std::string gz = GzipCodec().encode(json);
    support::TempDir dir;
    const std::string body_file = (dir.path() / "body.gz").string();
    std::ofstream(body_file, std::ios::binary) << gz;
    EXPECT_EQ(run_curl(proxy + "-H 'Content-Type: application/json' -H 'Content-Encoding: gzip' "
                               "--data-binary @" + body_file + " '" + base + "/login'"),
              "ok");

    auto got = upstream.requests();
    ASSERT_EQ(got.size(), 2u);
    const std::string& get = got[0];
    EXPECT_NE(get.find(std::string("/v1/items?key=") + kCanary + "&a=1&a=2&b=%7e+x HTTP/1.1\r\n"), std::string::npos) << get;
    EXPECT_NE(get.find(std::string("\r\nauthorization: Basic alice:") + kCanary + "\r\n"), std::string::npos) << get;
    EXPECT_EQ(get.find("workload"), std::string::npos) << get;
    EXPECT_EQ(get.find("x-remove"), std::string::npos) << get;
    EXPECT_EQ(get.find("X-Remove"), std::string::npos) << get;

    const std::string& post = got[1];
    const auto body_at = post.find("\r\n\r\n") + 4;
    auto plain = GzipCodec().decode(post.substr(body_at));
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_EQ(*plain, std::string(R"({"auth":{"password":")") + kCanary +
                          R"(","user":"u"},"n":12345678901234567890,"z":1.50})");
    EXPECT_NE(post.find("\r\ncontent-length: " + std::to_string(post.size() - body_at) + "\r\n"), std::string::npos)
        << post.substr(0, body_at);

    // One credentials request serves both requests within the max-age.
    EXPECT_EQ(credential_calls.load(), 1);
    EXPECT_FALSE(log.contains(kCanary));
    const auto events = take_events();
    EXPECT_FALSE(events.empty());
    for (const auto& e : events) EXPECT_EQ(e.find(kCanary), std::string::npos) << e;
    EXPECT_EQ(metrics_text().find(kCanary), std::string::npos);
}

TEST(InjectionThroughTheAgent, AFailedInjectionIsCountedAndReported) {
    Agent agent;
    agent.start(R"({"headers":[{"action":"replace","Authorization":"Bearer $PROXY_NEVER_RUN"}]})");
    take_events();
    EXPECT_EQ(run_curl(agent.proxy() + "'" + agent.base() + "/x'"), "ok");
    ASSERT_EQ(agent.upstream.requests().size(), 1u);
    EXPECT_EQ(agent.upstream.requests()[0].find("uthorization"), std::string::npos);
    const std::string text = metrics_text();
    EXPECT_NE(text.find(R"(korvel_velder_credential_injections_total{application_protocol="http",success="failure"})"),
              std::string::npos)
        << text;
    bool reported = false;
    for (const auto& e : take_events())
        reported |= e.find("Found unresolved zarv function variables in filter: PROXY_NEVER_RUN") != std::string::npos &&
                    e.find(R"("severity":"Error")") != std::string::npos;
    EXPECT_TRUE(reported);
}

}  // namespace
}  // namespace velder::proxy

namespace velder::proxy {
namespace {

// The fields meant for the agent leave the request before injection: what
// the workload sent for this hop never reaches the server, while a field of
// the same name that a directive injects does; the access event still shows
// the request's headers as they arrived (the sensitive one redacted).
TEST(InjectionThroughTheAgent, HopFieldsGoBeforeInjectionAndEventsShowThemAsReceived) {
    Agent agent;
    agent.start(R"({"headers":[{"action":"replace","Proxy-Authorization":"Basic $UPSTREAM"}]})");
    agent.cp->expect_get_credentials().will([](std::string, std::string, std::string, std::string,
                                               std::vector<std::string> names,
                                               controlplane::CollectedDataList) -> testing::CredentialsOutcome {
        controlplane::CredentialsResult r;
        for (const auto& n : names) r.credentials.push_back({n, kCanary, false});
        r.ttl_secs = 300;
        return r;
    });
    take_events();
    EXPECT_EQ(run_curl(agent.proxy() + "-H 'Proxy-Authorization: Basic d29ya2xvYWQ=' -H 'Connection: x-private' "
                                       "-H 'X-Private: hop' -H 'TE: trailers' -H 'Keep-Alive: timeout=5' "
                                       "-H 'Upgrade: websocket' -H 'Proxy-Connection: keep-alive' '" +
                       agent.base() + "/h'"),
              "ok");
    auto got = agent.upstream.requests();
    ASSERT_EQ(got.size(), 1u);
    std::string lower = got[0];
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_NE(lower.find(std::string("\r\nproxy-authorization: basic ") + "canary-7f3c9e\r\n"), std::string::npos)
        << got[0];
    for (const char* gone : {"d29ya2xvYWQ=", "x-private", "\r\nte:", "keep-alive", "upgrade", "proxy-connection"}) {
        EXPECT_EQ(lower.find(gone), std::string::npos) << gone << " in " << got[0];
    }
    bool shown = false;
    for (const auto& e : take_events()) {
        if (e.find(R"("x-private":"hop")") == std::string::npos) continue;
        shown = true;
        EXPECT_NE(e.find(R"("te":"trailers")"), std::string::npos) << e;
        EXPECT_NE(e.find(R"("proxy-authorization":"***REDACTED***")"), std::string::npos) << e;
        EXPECT_EQ(e.find("d29ya2xvYWQ="), std::string::npos) << e;
        EXPECT_EQ(e.find(kCanary), std::string::npos) << e;
    }
    EXPECT_TRUE(shown);
}

}  // namespace
}  // namespace velder::proxy

namespace velder::proxy {
namespace {

// The filters that read the messages see them as they came, hop fields and
// all: the data collector the workload's request, the access event the
// server's response. Only the wire loses them: what the workload sent for
// this hop goes before injection, so that a directive's field of such a name
// goes on and is signed with the rest; a value that is not visible ASCII is
// sent unsigned.
TEST(InjectionThroughTheAgent, HopFieldsAreReadAsReceivedAndLeaveOnlyTheWire) {
    Agent agent;
    agent.upstream.reply_fields = "Connection: x-origin-private\r\nX-Origin-Private: 1\r\nKeep-Alive: timeout=5\r\n";
    agent.start(R"({"headers":[{"action":"replace","Proxy-Authorization":"Basic $UPSTREAM"}],
                    "signature":{"aws":{"version":"4","serviceName":"execute-api","region":"us-east-1",
                                        "accessKeyId":"$AK","secretAccessKey":"$SK","sessionToken":"$ST"}}})",
                R"(,"collect":[{"type":"http.header","format":"text","path":"Proxy-Authorization"},
                               {"type":"http.header","format":"text","path":"X-Private"}])");
    std::mutex collected_mutex;
    std::vector<std::optional<std::string>> collected;
    agent.cp->expect_get_credentials().will([&](std::string, std::string, std::string, std::string,
                                                std::vector<std::string> names,
                                                controlplane::CollectedDataList data) -> testing::CredentialsOutcome {
        {
            std::lock_guard lock(collected_mutex);
            if (data) {
                collected.clear();
                for (const auto& d : *data) collected.push_back(d.value);
            }
        }
        controlplane::CredentialsResult r;
        for (const auto& n : names) r.credentials.push_back({n, n == "AK" ? "AKIDEXAMPLE" : kCanary, false});
        r.ttl_secs = 300;
        return r;
    });
    take_events();
    const std::string answer =
        run_curl(agent.proxy() + "-i -H 'Proxy-Authorization: Basic d29ya2xvYWQ=' -H 'Connection: x-private' "
                                 "-H 'X-Private: hop' -H 'X-Name: caf\xc3\xa9' '" + agent.base() + "/h'");
    std::string answer_lower = answer;
    for (auto& c : answer_lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_TRUE(answer.ends_with("\r\n\r\nok")) << answer;
    EXPECT_EQ(answer_lower.find("x-origin-private"), std::string::npos) << answer;
    EXPECT_EQ(answer_lower.find("keep-alive"), std::string::npos) << answer;

    {
        std::lock_guard lock(collected_mutex);
        EXPECT_EQ(collected, (std::vector<std::optional<std::string>>{"Basic d29ya2xvYWQ=", "hop"}));
    }

    auto got = agent.upstream.requests();
    ASSERT_EQ(got.size(), 1u);
    std::string lower = got[0].substr(0, got[0].find("\r\n\r\n") + 2);
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_NE(lower.find(std::string("\r\nproxy-authorization: basic ") + "canary-7f3c9e\r\n"), std::string::npos)
        << got[0];
    EXPECT_EQ(lower.find("d29ya2xvYWQ="), std::string::npos) << got[0];
    EXPECT_EQ(lower.find("x-private"), std::string::npos) << got[0];
    EXPECT_NE(lower.find("\r\nx-name: caf\xc3\xa9\r\n"), std::string::npos) << got[0];
    const auto at = lower.find("signedheaders=");
    ASSERT_NE(at, std::string::npos) << got[0];
    const std::string signed_names = lower.substr(at + 14, lower.find(',', at) - at - 14);
    EXPECT_EQ(signed_names, "accept;host;proxy-authorization;x-amz-date;x-amz-security-token") << got[0];

    const std::string text = metrics_text();
    EXPECT_NE(text.find(R"(korvel_velder_credential_injections_total{application_protocol="http",success="success"})"),
              std::string::npos)
        << text;
    bool response_shown = false;
    for (const auto& e : take_events()) {
        if (e.find(R"("x-origin-private":"1")") == std::string::npos) continue;
        response_shown = true;
        EXPECT_NE(e.find(R"("keep-alive":"timeout=5")"), std::string::npos) << e;
    }
    EXPECT_TRUE(response_shown);
}

}  // namespace
}  // namespace velder::proxy
