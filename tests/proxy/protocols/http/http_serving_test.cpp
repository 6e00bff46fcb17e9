// Serving workload connections over loopback: forwarding to a small server,
// the framing the agent refuses, CONNECT targets, the idle close.
#include "proxy/protocols/http/http_serving.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "http/h1_codec.hpp"
#include "logging/capture.hpp"
#include "runtime/accept_loop.hpp"
#include "proxy/connections/workload_drain.hpp"
#include "proxy/protocols/http/connect_method.hpp"
#include "proxy/protocols/http/http_protocol_handler.hpp"
#include "proxy/protocols/http/http_service.hpp"
#include "runtime/notify.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"
#include "serving_test_support.hpp"
#include "support/eventually.hpp"
#include "support/reserved_port.hpp"
#include "testing/mock_connection_upgrading.hpp"

namespace velder::proxy {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace serving_test;
using support::eventually;

// A workload that connects and goes away without a byte frees its
// connection at once (the idle limit is an hour here).
TEST_F(Fixture, AConnectionClosedBeforeItsFirstByteEnds) {
    for (const bool wait_first : {false, true}) {
        ServeOutcome outcome{};
        auto serving = rt.spawn(serve_one(&agent, test_env(), std::chrono::seconds(3600), &outcome));
        {
            tcp::socket s(rt.executor());
            s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), agent_port()));
            if (wait_first) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        auto joined = runtime::block_on(rt, runtime::with_timeout(std::chrono::seconds(20), serving.join()));
        ASSERT_TRUE(joined.has_value()) << "still serving a closed connection, wait_first " << wait_first;
        EXPECT_EQ(outcome, ServeOutcome::ConnectionEnded);
    }
}

TEST_F(Fixture, ForwardsKeepAliveRequestsAndDropsHopFields) {
    Backend backend(rt.executor());
    auto backend_task = rt.spawn(run_backend(&backend));
    ServeOutcome outcome{};
    auto serving = rt.spawn(serve_one(&agent, test_env(), std::chrono::seconds(3600), &outcome));

    const std::string base = "http://127.0.0.1:" + std::to_string(backend.port());
    auto client = [&]() -> asio::awaitable<std::vector<std::string>> {
        tcp::socket s(co_await asio::this_coro::executor);
        co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), agent_port()), asio::use_awaitable);
        http::H1Client c(net::box_tcp_stream(std::move(s)), http::H1Limits{});
        std::vector<std::string> out;
        for (int i = 0; i < 2; ++i) {
            http::RequestHead head;
            head.method = "POST";
            head.target = base + "/p?q=" + std::to_string(i);
            head.headers.append("host", "127.0.0.1:" + std::to_string(backend.port()));
            head.headers.append("proxy-authorization", "Basic c2VjcmV0");
            head.headers.append("connection", "keep-alive, x-private");
            head.headers.append("x-private", "hop");
            auto w = co_await c.write_request(std::move(head), http::Body::from("body" + std::to_string(i)));
            EXPECT_TRUE(w.has_value());
            auto r = co_await c.read_response();
            EXPECT_TRUE(r.has_value());
            if (!r) break;
            EXPECT_EQ(r->head.status, 200);
            EXPECT_FALSE(r->head.headers.contains("x-hop"));
            auto body = co_await r->body.read_all(std::nullopt);
            out.push_back(body ? *body : "");
        }
        co_return out;
    };
    auto bodies = runtime::block_on(rt, client());
    EXPECT_EQ(bodies, (std::vector<std::string>{"POST /p?q=0 body0", "POST /p?q=1 body1"}));
    ASSERT_EQ(backend.heads().size(), 2u);
    for (const auto& h : backend.heads()) {
        EXPECT_EQ(h.version, 11u);
        EXPECT_FALSE(h.headers.contains("proxy-authorization"));
        EXPECT_FALSE(h.headers.contains("x-private"));
        EXPECT_FALSE(h.headers.contains("connection"));
        EXPECT_TRUE(h.headers.contains("host"));
    }
    // Both tasks use objects of this frame: they end before it does.
    runtime::block_on(rt, serving.join());
    backend_task.abort();
    runtime::block_on(rt, backend_task.join());
}

TEST_F(Fixture, ServerDownGives504WithEmptyBody) {
    logging::CapturedLines log;
    // Held, never listening: a port let go could be handed to a server of a
    // test running beside this one.
    const support::ReservedPort dead("127.0.0.1");
    const auto dead_port = dead.port();
    ServeOutcome outcome{};
    auto serving = rt.spawn(serve_one(&agent, test_env(), std::chrono::seconds(3600), &outcome));
    auto out = runtime::block_on(
        rt, exchange_until_close(agent_port(), "GET http://127.0.0.1:" + std::to_string(dead_port) +
                                                   "/x HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(dead_port) +
                                                   "\r\nConnection: close\r\n\r\n"));
    EXPECT_TRUE(out.starts_with("HTTP/1.1 504 ")) << out;
    EXPECT_NE(out.find("content-length: 0"), std::string::npos) << out;
    runtime::block_on(rt, serving.join());
    EXPECT_TRUE(log.contains("Error occurred while attempting to connect to the server workload error trying to connect"));
}

TEST_F(Fixture, RefusesAmbiguousFramingAndOversizedHeads) {
    const std::string big(70 * 1024, 'a');
    auto fields = [](int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += "X-F" + std::to_string(i) + ": v\r\n";
        return out;
    };
    struct Case {
        std::string name;
        std::string head;
        int status;
    };
    const std::vector<Case> cases = {
        {"length and chunked", "POST http://127.0.0.1:1/ HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
        {"coding not chunked", "POST http://127.0.0.1:1/ HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n", 400},
        {"differing lengths", "POST http://127.0.0.1:1/ HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", 400},
        {"bare LF", "GET http://127.0.0.1:1/ HTTP/1.1\nHost: h\n\n", 400},
        {"control byte", std::string("GET http://127.0.0.1:1/ HTTP/1.1\r\nHost: h\r\nX-A: a\x01z\r\n\r\n"), 400},
        {"head over 64 KiB", "GET http://127.0.0.1:1/ HTTP/1.1\r\nHost: h\r\nX-Big: " + big + "\r\n\r\n", 431},
        {"obsolete line folding", "GET http://127.0.0.1:1/ HTTP/1.1\r\nHost: h\r\nX-A: a\r\n b\r\n\r\n", 400},
        {"101 fields, Host counted", "GET http://127.0.0.1:1/ HTTP/1.1\r\nHost: h\r\n" + fields(100) + "\r\n", 431},
        // At the limit the request is served (and the server is down); the
        // close ends the exchange.
        {"100 fields, Host counted",
         "GET http://127.0.0.1:1/ HTTP/1.1\r\nHost: 127.0.0.1:1\r\nConnection: close\r\n" + fields(98) + "\r\n", 504},
    };
    for (const auto& c : cases) {
        tcp::acceptor a(rt.executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        ServeOutcome outcome{};
        auto serving = rt.spawn(serve_one(&a, test_env(), std::chrono::seconds(3600), &outcome));
        auto out = runtime::block_on(rt, exchange_until_close(a.local_endpoint().port(), c.head));
        EXPECT_TRUE(out.starts_with("HTTP/1.1 " + std::to_string(c.status) + " ")) << c.name << ": " << out;
        runtime::block_on(rt, serving.join());
    }
}

TEST_F(Fixture, ConnectTargetWithoutPortGets400AndNoTunnel) {
    auto env = test_env();
    int tunnels = 0;
    auto upgrading = std::make_shared<testing::MockConnectionUpgrading>();
    upgrading->expect_upgrade_on().never();
    env->upgrading_for = [&tunnels, upgrading](auto&&...) -> std::shared_ptr<ConnectionUpgrading> {
        ++tunnels;
        return upgrading;
    };
    ServeOutcome outcome{};
    auto serving = rt.spawn(serve_one(&agent, env, std::chrono::seconds(3600), &outcome));
    auto out = runtime::block_on(
        rt, exchange_until_close(agent_port(), "CONNECT example.com HTTP/1.1\r\nHost: example.com\r\nConnection: close\r\n\r\n"));
    EXPECT_TRUE(out.starts_with("HTTP/1.1 400 ")) << out;
    runtime::block_on(rt, serving.join());
    EXPECT_EQ(tunnels, 0);
}

// An accepted CONNECT starts its tunnel through the upgrade seam, with the
// target it named; nothing waits on the hand-over here, so the stream closes
// with the connection's task.
TEST_F(Fixture, AcceptedConnectGoesToTheUpgradeSeam) {
    auto env = test_env();
    auto upgrading = std::make_shared<testing::MockConnectionUpgrading>();
    upgrading->expect_upgrade_on()
        .when([](const http::RequestHead& head, const TunnelRequest& target, const ProxyMode& mode) {
            return head.method == "CONNECT" && target.target_authority == "example.com:443" &&
                   target.target_port == 443 && mode == ProxyMode::Explicit;
        })
        .times(1)
        .returns();
    env->upgrading_for = [upgrading](auto&&...) -> std::shared_ptr<ConnectionUpgrading> { return upgrading; };
    ServeOutcome outcome{};
    auto serving = rt.spawn(serve_one(&agent, env, std::chrono::seconds(3600), &outcome));
    auto out = runtime::block_on(
        rt, exchange_until_close(agent_port(), "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n"));
    EXPECT_TRUE(out.starts_with("HTTP/1.1 200 ")) << out;
    runtime::block_on(rt, serving.join());
    upgrading->checkpoint();
}

// A connection that ends after its tunnel task started but before the
// CONNECT was answered (here the idle limit, while the answer is still being
// made) tells the waiting tunnel task, which would otherwise wait for ever.
TEST_F(Fixture, ATunnelTaskIsToldWhenItsConnectionEndsBeforeTheHandOver) {
    struct SpawnsThenStalls final : ConnectMethodHandling {
        runtime::Notify never;
        asio::awaitable<http::Response> handle_connect_method(http::Request request, TunnelSpawner spawner,
                                                              net::SocketAddress, std::optional<std::string>,
                                                              ProxyMode mode) override {
            spawner(request.head, TunnelRequest{"example.com:443", {}, 443}, mode);
            co_await never.notified();
            co_return http::Response{};
        }
    };
    auto env = test_env();
    env->connect_handling = std::make_shared<SpawnsThenStalls>();
    auto upgrading = std::make_shared<testing::MockConnectionUpgrading>();
    upgrading->expect_upgrade_on().times(1).returns();
    auto handed = std::make_shared<std::shared_ptr<PendingUpgrade>>();
    env->upgrading_for = [upgrading, handed](auto&&, std::shared_ptr<PendingUpgrade> upgrade,
                                             auto&&) -> std::shared_ptr<ConnectionUpgrading> {
        *handed = std::move(upgrade);
        return upgrading;
    };
    ServeOutcome outcome{};
    auto serving = rt.spawn(serve_one(&agent, env, std::chrono::seconds(1), &outcome));
    auto out = runtime::block_on(
        rt, exchange_until_close(agent_port(), "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n"));
    runtime::block_on(rt, serving.join());
    EXPECT_EQ(outcome, ServeOutcome::IdleTimeout);
    ASSERT_TRUE(*handed);
    auto waited = runtime::block_on(rt, runtime::with_timeout(std::chrono::seconds(30), (*handed)->wait()));
    ASSERT_TRUE(waited) << "the tunnel task was never told";
    EXPECT_FALSE(*waited);
    upgrading->checkpoint();
}

// Inside a decrypted tunnel a request for another host is refused before
// anything is resolved or forwarded; one for the tunnel's host goes on over
// TLS to the tunnel's port (here a plain listener, so the handshake fails:
// 504, never the request in clear).
TEST_F(Fixture, DecryptedTunnelRequestsStayOnTheTunnelsHostAndOnTls) {
    tcp::acceptor plain(rt.executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const std::string authority = "127.0.0.1:" + std::to_string(plain.local_endpoint().port());
    auto env = test_env();
    env->tunnel_authority = authority;
    auto cleartext = [&]() -> asio::awaitable<std::string> {
        auto s = co_await plain.async_accept(asio::use_awaitable);
        std::string got(5, '\0');
        boost::system::error_code ec;
        co_await asio::async_read(s, asio::buffer(got), asio::redirect_error(asio::use_awaitable, ec));
        co_return got;
    };
    auto seen = rt.spawn(cleartext());
    auto ask = [&](std::string host) {
        http::Request request;
        request.head.method = "GET";
        request.head.target = "/secret";
        request.head.headers.append("host", std::move(host));
        return runtime::block_on(rt, proxy_request(env, std::move(request), nullptr));
    };
    EXPECT_EQ(ask("other.example").head.status, 421);
    EXPECT_EQ(ask(authority).head.status, 504);
    // What reached the server's port was a TLS hello, not the request.
    auto first = runtime::block_on(rt, seen.join());
    ASSERT_TRUE(first.has_value());
    EXPECT_NE(*first, "GET /") << *first;
    EXPECT_EQ(static_cast<unsigned char>((*first)[0]), 0x16) << "not a TLS handshake record";
}

// Connections served on one thread share the filter chains that their
// environments would build alike (the same event queue and directive
// cache); an environment with another cache, or another thread, gets chains
// of its own.
TEST(ConnectionFilterChains, AreSharedOnAThreadByEnvironmentsThatBuildThemAlike) {
    runtime::Runtime rt{{.worker_threads = 1}};  // the process-wide caches' first use needs one
    const auto chains_of = [](ServiceEnvironment& env) {
        http::Request request;
        request.head.method = "GET";
        request.head.target = "http://origin.example/";
        FilteredRequest filtered(env, std::move(request));
        return &filtered.chains;
    };
    auto first = test_env();
    auto alike = test_env();
    alike->directive_cache = first->directive_cache;
    ASSERT_EQ(first->event_queue, alike->event_queue);
    const HttpFilterChainSet* shared = chains_of(*first);
    EXPECT_EQ(chains_of(*alike), shared);
    EXPECT_EQ(chains_of(*first), shared) << "a connection keeps its chains";

    auto other_cache = test_env();  // a disabled cache is one of its own
    EXPECT_NE(chains_of(*other_cache), shared);

    auto elsewhere = test_env();
    elsewhere->directive_cache = first->directive_cache;
    const HttpFilterChainSet* on_another_thread = nullptr;
    std::thread([&] { on_another_thread = chains_of(*elsewhere); }).join();
    EXPECT_NE(on_another_thread, shared);
    EXPECT_EQ(chains_of(*first), shared) << "an environment keeps the chains it found";
}

// The authority a request names, read from its target with plain loops: the
// first "://", then up to the first '/', '?' or '#', past the last '@'.
TEST(RequestTargetAuthority, IsWhatTheAbsoluteTargetNames) {
    ServiceEnvironment env;
    const auto authority = [&env](std::string method, std::string target) {
        http::RequestHead head;
        head.method = std::move(method);
        head.target = std::move(target);
        return request_target_authority(env, head);
    };
    using Named = std::optional<std::string>;
    const std::vector<std::pair<std::string, Named>> cases{
        {"http://h.example:8080/p?q#f", "h.example:8080"},
        {"http://h.example", "h.example"},
        {"http://h.example?q", "h.example"},
        {"http://h.example#f", "h.example"},
        {"http://u:p@h.example/p", "h.example"},
        {"http://a@b@h.example/p@q", "h.example"},
        {"http://u@/p", std::nullopt},
        {"http:///p", std::nullopt},
        {"http://", std::nullopt},
        {"x:/y://h.example/", "h.example"},
        {"a:b://h.example:1", "h.example:1"},
        {"http:/h.example", std::nullopt},
        {"http:", std::nullopt},
        {"://h.example", "h.example"},
        {"/p://h.example", std::nullopt},
        {"*", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [target, expected] : cases) EXPECT_EQ(authority("GET", target), expected) << target;
    EXPECT_EQ(authority("CONNECT", "h.example:443"), Named("h.example:443"));
    EXPECT_EQ(authority("CONNECT", "/p"), Named());
    EXPECT_EQ(authority("CONNECT", ""), Named());
    EXPECT_EQ(authority("CONNECTX", "h.example:443"), Named());
}

TEST(ConnectTarget, NeedsHostAndPort) {
    EXPECT_EQ(connect_target("example.com:443"), (std::pair<std::string, std::uint16_t>{"example.com", 443}));
    EXPECT_EQ(connect_target("[::1]:8443"), (std::pair<std::string, std::uint16_t>{"::1", 8443}));
    EXPECT_FALSE(connect_target("example.com"));
    EXPECT_FALSE(connect_target(":443"));
    EXPECT_FALSE(connect_target("example.com:"));
    EXPECT_FALSE(connect_target("example.com:99999"));
    EXPECT_FALSE(connect_target("/path"));
    // The tunnel's host is read as strictly as any request's authority.
    for (const char* bad : {"u@example.com:443", "evil.test#:443", "evil.test/x:443", "a,b:443", "::1:443",
                            "[::1]x:443", "example.com:+443", "evil.test:443:@example.com:443"}) {
        EXPECT_FALSE(connect_target(bad)) << bad;
    }
    // Only visible ASCII names a host.
    for (const std::string_view bad : {std::string_view("caf\xC3\xA9.example:443"), std::string_view("h\xFF:443"),
                                       std::string_view("h\x7F:443"), std::string_view("h\t:443"),
                                       std::string_view("h\0:443", 7)}) {
        EXPECT_FALSE(connect_target(bad)) << bad;
    }
}

// The authority of an absolute-form target is read in one pass; it reads as
// the string searches it replaced did, for every text over the characters
// that matter (and a few real targets).
TEST(RequestTargetAuthority, OnePassReadsAsTheSearchesDid) {
    const auto searched = [](std::string_view target) -> std::optional<std::string> {
        const auto scheme_end = target.find("://");
        if (scheme_end == std::string_view::npos || target.front() == '/') return std::nullopt;
        auto rest = target.substr(scheme_end + 3);
        auto authority = rest.substr(0, rest.find_first_of("/?#"));
        if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
        if (authority.empty()) return std::nullopt;
        return std::string(authority);
    };
    ServiceEnvironment env;
    http::RequestHead head;
    head.method = "GET";
    const auto check = [&](const std::string& target) {
        head.target = target;
        ASSERT_EQ(request_target_authority(env, head), searched(target)) << target;
    };
    for (const char* target :
         {"http://127.0.0.1:8080/echo", "http://u:p@host:1/x?y#z", "https://a@b@c/", "http://host", "http://host?q",
          "http://host#f", "http://@/", "http:///x", "/origin-form", "*", "", "http:/x", "x://y://z"})
        check(target);
    constexpr std::string_view kAlphabet = "a:/?#@";
    std::string target;
    for (std::size_t length = 0; length <= 6; ++length) {
        std::vector<std::size_t> at(length, 0);
        for (;;) {
            target.assign(length, ' ');
            for (std::size_t i = 0; i < length; ++i) target[i] = kAlphabet[at[i]];
            check(target);
            if (::testing::Test::HasFailure()) return;
            std::size_t i = 0;
            while (i < length && ++at[i] == kAlphabet.size()) at[i++] = 0;
            if (i == length) break;
        }
    }
}

TEST_F(Fixture, IdleLimitZeroClosesAtOnce) {
    auto env = test_env();
    ServeOutcome outcome = ServeOutcome::ConnectionEnded;
    auto direct = [&]() -> asio::awaitable<void> {
        tcp::socket s(co_await asio::this_coro::executor);
        co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), agent_port()), asio::use_awaitable);
        auto accepted = co_await agent.async_accept(asio::use_awaitable);
        outcome = co_await serve_http1_until_idle(net::box_tcp_stream(std::move(accepted)), env, env->last_activity,
                                                  std::chrono::seconds(0));
    };
    runtime::block_on(rt, direct());
    EXPECT_EQ(outcome, ServeOutcome::IdleTimeout);
}

// ---- Many workloads at once, some of them leaving in the middle.

// A server workload connection served at once, beside the others.
asio::awaitable<void> answer_connection(tcp::socket socket) {
    http::H1Server server(net::box_tcp_stream(std::move(socket)), http::H1Limits{});
    for (;;) {
        auto r = co_await server.read_request();
        if (!r || !*r) co_return;
        auto body = co_await (*r)->body.read_all(std::nullopt);
        if (!body) co_return;
        http::Response response;
        response.body = http::Body::from("got " + std::to_string(body->size()));
        auto written = co_await server.write_response(std::move(response));
        if (!written || !server.keep_alive()) co_return;
    }
}

asio::awaitable<void> serve_workload(tcp::socket socket) {
    auto env = test_env();
    (void)co_await serve_http1_until_idle(net::box_tcp_stream(std::move(socket)), env, env->last_activity,
                                          std::chrono::seconds(3600));
}

enum class Leaves { MidBody, BeforeAnswer, Never };

// One workload; the status line it read, if it waited for one.
asio::awaitable<std::string> workload(std::uint16_t agent, std::uint16_t server, Leaves leaves) {
    tcp::socket s(co_await asio::this_coro::executor);
    boost::system::error_code ec;
    co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), agent),
                             asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return "connect: " + ec.message();
    const std::string host = "127.0.0.1:" + std::to_string(server);
    std::string out =
        (leaves == Leaves::MidBody ? "POST http://" : "GET http://") + host + "/ HTTP/1.1\r\nHost: " + host + "\r\n";
    if (leaves == Leaves::MidBody) {
        out += "Content-Length: 1000000\r\n\r\n" + std::string(64 * 1024, 'b');
    } else {
        out += "Connection: close\r\n\r\n";
    }
    co_await asio::async_write(s, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
    if (leaves != Leaves::Never) co_return std::string();  // the socket closes here
    std::string in;
    char buf[4096];
    for (;;) {
        const auto n = co_await s.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
        in.append(buf, n);
        if (ec) break;
    }
    co_return in.substr(0, in.find("\r\n"));
}

// Workloads that go away while their requests are being forwarded, among
// others that wait for their answers: those get them, and the agent serves
// on afterwards.
TEST_F(Fixture, ManyWorkloadsSomeLeavingMidRequest) {
    tcp::acceptor server(rt.executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const std::uint16_t server_port = server.local_endpoint().port();
    const auto ignore = [](const boost::system::error_code&) {};
    auto server_task = rt.spawn(runtime::accept_connections(
        server, [](tcp::socket s) { return answer_connection(std::move(s)); }, ignore));
    auto agent_task = rt.spawn(runtime::accept_connections(
        agent, [](tcp::socket s) { return serve_workload(std::move(s)); }, ignore));
    constexpr int kWorkloads = 120;
    const auto kind = [](int i) {
        return i % 3 == 0 ? Leaves::MidBody : i % 3 == 1 ? Leaves::BeforeAnswer : Leaves::Never;
    };
    auto burst = [&]() -> asio::awaitable<std::vector<std::string>> {
        auto ex = co_await asio::this_coro::executor;
        std::vector<runtime::TaskHandle<std::string>> workloads;
        for (int i = 0; i < kWorkloads; ++i)
            workloads.push_back(runtime::spawn(ex, workload(agent_port(), server_port, kind(i))));
        std::vector<std::string> lines;
        for (auto& w : workloads) {
            auto r = co_await w.join();
            lines.push_back(r ? *r : r.error().to_string());
        }
        co_return lines;
    };
    for (int round = 0; round < 3; ++round) {
        const auto lines = runtime::block_on(rt, burst());
        for (int i = 0; i < kWorkloads; ++i) {
            if (kind(i) == Leaves::Never)
                EXPECT_EQ(lines[i], "HTTP/1.1 200 OK") << "round " << round << ", workload " << i;
        }
    }
    agent_task.abort();
    server_task.abort();
    (void)runtime::block_on(rt, agent_task.join());
    (void)runtime::block_on(rt, server_task.join());
}

// ---- A stop of the agent.

// A server workload that answers "/slow" once the test opens the gate and
// "/never" not at all; it records every head it reads first.
struct GatedBackend : Backend {
    using Backend::Backend;
    runtime::Notify gate;
    runtime::Notify never;
};

asio::awaitable<void> gated_connection(tcp::socket socket, GatedBackend* b) {
    http::H1Server server(net::box_tcp_stream(std::move(socket)), http::H1Limits{});
    for (;;) {
        auto r = co_await server.read_request();
        if (!r || !*r) co_return;
        {
            std::lock_guard lock(b->mutex);
            b->seen.push_back((*r)->head);
        }
        if ((*r)->head.target == "/slow") co_await b->gate.notified();
        if ((*r)->head.target == "/never") co_await b->never.notified();
        http::Response resp;
        resp.body = http::Body::from("ok");
        if (!co_await server.write_response(std::move(resp)) || !server.keep_alive()) co_return;
    }
}

asio::awaitable<void> run_gated_backend(GatedBackend* b) {
    for (;;) {
        auto socket = co_await b->acceptor.async_accept(asio::use_awaitable);
        asio::co_spawn(co_await asio::this_coro::executor, gated_connection(std::move(socket), b), asio::detached);
    }
}

// What the agent sends on `s` until it closes the connection (`closed`), or
// until `enough` has come, or nothing came for 20 s.
std::string read_from_agent(tcp::socket& s, std::string_view enough, bool* closed) {
    std::string out;
    *closed = false;
    char buf[4096];
    while (enough.empty() || out.find(enough) == std::string::npos) {
        pollfd p{s.native_handle(), POLLIN, 0};
        if (::poll(&p, 1, 20000) <= 0) break;
        boost::system::error_code ec;
        const auto n = s.read_some(asio::buffer(buf), ec);
        out.append(buf, n);
        if (ec) {
            *closed = true;
            break;
        }
    }
    return out;
}

tcp::socket send_to_agent(asio::any_io_executor ex, std::uint16_t agent, std::uint16_t backend, const char* path) {
    tcp::socket s(ex);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), agent));
    const std::string authority = "127.0.0.1:" + std::to_string(backend);
    asio::write(s, asio::buffer("GET http://" + authority + path + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n"));
    return s;
}

// Once the drain stops, a kept-alive connection with nothing asked closes at
// once; a request under way is answered, with Connection: close, and its
// connection closes after it; at the drain's end what still waits for its
// answer is cut off; and nothing is served on a connection that comes later.
TEST_F(Fixture, AStopClosesIdleConnectionsFinishesRequestsUnderWayAndCutsOffTheRest) {
    GatedBackend backend(rt.executor());
    auto backend_task = rt.spawn(run_gated_backend(&backend));
    auto drain = std::make_shared<WorkloadDrain>();
    const auto env = [&] {
        auto e = test_env();
        e->drain = drain;
        return e;
    };
    const auto seen = [&](std::size_t n) { return eventually([&] { return backend.heads().size() >= n; }); };
    bool closed = false;

    ServeOutcome idle_outcome{}, busy_outcome{}, cut_outcome{}, late_outcome{};
    auto idle_serving = rt.spawn(serve_one(&agent, env(), std::chrono::seconds(3600), &idle_outcome));
    auto idle = send_to_agent(rt.executor(), agent_port(), backend.port(), "/quick");
    const std::string first = read_from_agent(idle, "ok", &closed);
    EXPECT_TRUE(first.starts_with("HTTP/1.1 200")) << first;
    EXPECT_FALSE(closed);
    auto busy_serving = rt.spawn(serve_one(&agent, env(), std::chrono::seconds(3600), &busy_outcome));
    auto busy = send_to_agent(rt.executor(), agent_port(), backend.port(), "/slow");
    ASSERT_TRUE(seen(2));
    auto cut_serving = rt.spawn(serve_one(&agent, env(), std::chrono::seconds(3600), &cut_outcome));
    auto cut = send_to_agent(rt.executor(), agent_port(), backend.port(), "/never");
    ASSERT_TRUE(seen(3));

    drain->stop();
    EXPECT_EQ(read_from_agent(idle, "", &closed), "");
    EXPECT_TRUE(closed) << "the idle connection stays open";
    ASSERT_TRUE(runtime::block_on(rt, idle_serving.join()).has_value());
    EXPECT_EQ(idle_outcome, ServeOutcome::Stopped);

    backend.gate.notify_one();
    const std::string answered = read_from_agent(busy, "", &closed);
    EXPECT_TRUE(answered.starts_with("HTTP/1.1 200")) << answered;
    EXPECT_NE(answered.find("\r\nconnection: close\r\n"), std::string::npos) << answered;
    EXPECT_TRUE(answered.ends_with("\r\n\r\nok")) << answered;
    EXPECT_TRUE(closed);
    ASSERT_TRUE(runtime::block_on(rt, busy_serving.join()).has_value());
    EXPECT_EQ(busy_outcome, ServeOutcome::ConnectionEnded);

    EXPECT_FALSE(runtime::block_on(rt, drain->wait_until_empty(runtime::Clock::now() + std::chrono::milliseconds(100))))
        << "the request that never gets its answer holds the drain";
    drain->end();
    EXPECT_EQ(read_from_agent(cut, "", &closed), "");
    EXPECT_TRUE(closed);
    ASSERT_TRUE(runtime::block_on(rt, cut_serving.join()).has_value());
    EXPECT_EQ(cut_outcome, ServeOutcome::Stopped);
    EXPECT_TRUE(runtime::block_on(rt, drain->wait_until_empty(runtime::Clock::now() + std::chrono::seconds(20))));

    auto late_serving = rt.spawn(serve_one(&agent, env(), std::chrono::seconds(3600), &late_outcome));
    auto late = send_to_agent(rt.executor(), agent_port(), backend.port(), "/quick");
    EXPECT_EQ(read_from_agent(late, "", &closed), "");
    EXPECT_TRUE(closed);
    ASSERT_TRUE(runtime::block_on(rt, late_serving.join()).has_value());
    EXPECT_EQ(late_outcome, ServeOutcome::Stopped);
    EXPECT_EQ(backend.heads().size(), 3u);

    backend.never.notify_one();
    backend_task.abort();
    (void)runtime::block_on(rt, backend_task.join());
}

}  // namespace
}  // namespace velder::proxy
