// HTTP/2 on the proxy port: real clients (nghttp, h2load) through the agent
// to nginx, requests of our own client role, a CONNECT stream as a tunnel,
// and hostile clients (rapid reset, PING and SETTINGS floods, too many
// streams).
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "http/h2_connection.hpp"
#include "http/h2_stream.hpp"
#include "httpclient/peers.hpp"
#include "proxy/connections/workload_drain.hpp"
#include "proxy/protocols/http/h2_serving.hpp"
#include "runtime/notify.hpp"
#include "runtime/time.hpp"
#include "serving_test_support.hpp"
#include "support/reserved_port.hpp"
#include "support/temp_dir.hpp"
#include "testing/mock_control_plane_client.hpp"

namespace velder::proxy {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace serving_test;

std::string run_command(const std::string& command) {
    FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    std::string out;
    char buf[4096];
    std::size_t n = 0;
    while (p && (n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    if (p) ::pclose(p);
    return out;
}

std::string authority(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// ---- HTTP/2 frames written by hand, for clients no library would be.

constexpr std::uint8_t kHeaders = 1, kRstStream = 3, kSettings = 4, kPing = 6, kGoaway = 7;
constexpr std::uint8_t kEndStream = 0x1, kEndHeaders = 0x4;

std::string be32(std::uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, const std::string& payload) {
    std::string out = be32(static_cast<std::uint32_t>(payload.size())).substr(1);
    out += static_cast<char>(type);
    out += static_cast<char>(flags);
    out += be32(stream);
    return out + payload;
}

// A field as an HPACK literal without indexing (names and values under 127
// bytes).
std::string literal(const std::string& name, const std::string& value) {
    return std::string(1, '\0') + static_cast<char>(name.size()) + name + static_cast<char>(value.size()) + value;
}

std::string get_request(std::uint32_t stream, const std::string& to) {
    return frame(kHeaders, kEndStream | kEndHeaders, stream,
                 literal(":method", "GET") + literal(":scheme", "http") + literal(":path", "/") +
                     literal(":authority", to));
}

std::string client_start() { return std::string(kH2ClientPreface) + frame(kSettings, 0, 0, ""); }

struct Frame {
    std::uint8_t type = 0;
    std::uint32_t stream = 0;
    std::string payload;
};

// The frames the agent sends until `enough` holds for the last one or it
// closes the connection.
template <class Enough>
asio::awaitable<std::vector<Frame>> read_frames(tcp::socket& s, Enough enough) {
    std::vector<Frame> frames;
    for (;;) {
        std::string head(9, '\0');
        boost::system::error_code ec;
        co_await asio::async_read(s, asio::buffer(head), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        const auto b = [&](int i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(head[i])); };
        Frame f;
        f.type = static_cast<std::uint8_t>(b(3));
        f.stream = (b(5) << 24 | b(6) << 16 | b(7) << 8 | b(8)) & 0x7fffffffu;
        f.payload.resize(b(0) << 16 | b(1) << 8 | b(2));
        co_await asio::async_read(s, asio::buffer(f.payload), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        frames.push_back(std::move(f));
        if (enough(frames.back())) break;
    }
    co_return frames;
}

std::uint32_t error_code_of(const Frame& f) {
    const std::size_t at = f.type == kGoaway ? 4 : 0;
    std::uint32_t v = 0;
    for (std::size_t i = at; i < at + 4 && i < f.payload.size(); ++i) v = v << 8 | static_cast<unsigned char>(f.payload[i]);
    return v;
}

// ---- Our own client role.

struct Reply {
    int status = 0;
    std::string body;
};

// One request with exactly these fields (pseudo-header fields first) on an
// open client connection.
asio::awaitable<Reply> exchange(std::shared_ptr<http::H2Connection> conn, http::HeaderList fields, std::string body) {
    auto stream = conn->session().submit_request(fields, !body.empty());
    EXPECT_TRUE(stream.has_value());
    if (!stream) co_return Reply{};
    if (!body.empty()) conn->session().send_data(**stream, body, true);
    conn->flush();
    auto response = co_await http::h2_read_response(conn, *stream);
    if (!response) co_return Reply{-1, response.error().text};
    auto text = co_await response->body.read_all(std::nullopt);
    co_return Reply{response->head.status, text ? *text : "?"};
}

asio::awaitable<std::shared_ptr<http::H2Connection>> open_client(std::uint16_t port) {
    auto ex = co_await asio::this_coro::executor;
    tcp::socket s(ex);
    co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::use_awaitable);
    auto conn = http::H2Connection::make(net::box_tcp_stream(std::move(s)), http::H2Role::Client, http::H2Settings{});
    asio::co_spawn(ex, [conn]() -> asio::awaitable<void> { (void)co_await conn->run(); }, asio::detached);
    co_return conn;
}

http::HeaderList request_fields(const std::string& method, const std::string& to, const std::string& path,
                                http::HeaderList extra) {
    http::HeaderList fields{{":method", method}, {":scheme", "http"}, {":authority", to}, {":path", path}};
    for (auto& f : extra) fields.append(f.name, f.value);
    return fields;
}

TEST_F(Fixture, RequestsGoOnAsHttp11WithHostFromAuthorityAndHeadChecks) {
    Backend backend(rt.executor());
    auto backend_task = rt.spawn(run_backend(&backend));
    ServeOutcome outcome{};
    auto serving = rt.spawn(serve_one(&agent, test_env(), std::chrono::seconds(3600), &outcome));
    const std::string to = authority(backend.port());
    http::HeaderList many;
    for (int i = 0; i < 101; ++i) many.append("x-f" + std::to_string(i), "v");
    struct Case {
        std::string name;
        http::HeaderList fields;
        std::string body;
        int status;
        std::string reply;
    };
    const std::vector<Case> cases = {
        {"no Host: :authority gives it",
         request_fields("GET", to, "/a?x=1", {{"te", "trailers"}, {"proxy-authorization", "Basic c2VjcmV0"}}), "", 200,
         "GET /a?x=1 "},
        {"body streamed on", request_fields("POST", to, "/p", {{"content-length", "5"}}), "hello", 200, "POST /p hello"},
        {"100-continue answered here", request_fields("POST", to, "/e", {{"expect", "100-continue"}}), "data", 200,
         "POST /e data"},
        {"Host naming the same server", request_fields("GET", to, "/same", {{"host", to}}), "", 200, "GET /same "},
        {"Host naming another server", request_fields("GET", to, "/other", {{"host", "other.example"}}), "", 400, ""},
        {"Host naming another port", request_fields("GET", to, "/port", {{"host", "127.0.0.1:1"}}), "", 400, ""},
        {"101 fields", request_fields("GET", to, "/many", many), "", 431, ""},
        {"unread body, early answer", request_fields("POST", to, "/many", many), std::string(100000, 'b'), 431, ""},
    };
    auto client = [&]() -> asio::awaitable<std::vector<Reply>> {
        auto conn = co_await open_client(agent_port());
        std::vector<Reply> out;
        for (const auto& c : cases) out.push_back(co_await exchange(conn, c.fields, c.body));
        conn->shutdown();
        co_return out;
    };
    const auto replies = runtime::block_on(rt, client());
    ASSERT_EQ(replies.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(replies[i].status, cases[i].status) << cases[i].name << ": " << replies[i].body;
        EXPECT_EQ(replies[i].body, cases[i].reply) << cases[i].name;
    }
    runtime::block_on(rt, serving.join());
    const auto heads = backend.heads();
    ASSERT_EQ(heads.size(), 4u);
    for (const auto& h : heads) {
        EXPECT_EQ(h.version, 11u);
        EXPECT_FALSE(h.headers.contains("expect"));
        EXPECT_EQ(h.headers.get("host"), to);
        EXPECT_FALSE(h.headers.contains("proxy-authorization"));
        EXPECT_FALSE(h.headers.contains("te"));
    }
    backend_task.abort();
    runtime::block_on(rt, backend_task.join());
}

// "content-length: 0" on a head without END_STREAM: the request is whole
// only at the stream's end. Stray DATA resets the stream, and the server
// workload never saw a request; one that ends cleanly goes on.
TEST_F(Fixture, AnEmptyBodyIsForwardedOnlyOnceTheStreamEnds) {
    Backend backend(rt.executor());
    auto backend_task = rt.spawn(run_backend(&backend));
    ServeOutcome outcome{};
    auto serving = rt.spawn(serve_one(&agent, test_env(), std::chrono::seconds(3600), &outcome));
    const std::string to = authority(backend.port());
    auto client = [&]() -> asio::awaitable<std::vector<Reply>> {
        auto conn = co_await open_client(agent_port());
        std::vector<Reply> out;
        for (const std::string stray : {"smuggled", ""}) {
            auto stream = conn->session().submit_request(
                request_fields("POST", to, "/empty", {{"content-length", "0"}}), true);
            EXPECT_TRUE(stream.has_value());
            if (!stream) co_return out;
            conn->flush();
            // Time enough for the agent to forward what it was given.
            asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(200));
            co_await pause.async_wait(asio::use_awaitable);
            conn->session().send_data(**stream, stray, true);
            conn->flush();
            auto response = co_await http::h2_read_response(conn, *stream);
            if (!response) {
                out.push_back(Reply{-1, response.error().text});
                continue;
            }
            auto text = co_await response->body.read_all(std::nullopt);
            out.push_back(Reply{response->head.status, text ? *text : "?"});
        }
        conn->shutdown();
        co_return out;
    };
    const auto replies = runtime::block_on(rt, client());
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0].status, -1) << replies[0].body;
    EXPECT_EQ(replies[1].status, 200) << replies[1].body;
    EXPECT_EQ(replies[1].body, "POST /empty ");
    runtime::block_on(rt, serving.join());
    EXPECT_EQ(backend.heads().size(), 1u);
    backend_task.abort();
    runtime::block_on(rt, backend_task.join());
}

TEST_F(Fixture, NghttpAndH2loadReachNginxThroughTheAgent) {
    support::TempDir dir;
    support::ReservedPort nginx_port;
    const std::string to = authority(nginx_port.port());
    httpclient::test::Nginx nginx(
        dir.path(),
        "client_body_buffer_size 8m;\nclient_max_body_size 16m;\n"
        "server {\nlisten " + to + ";\n"
        "location = /hello { default_type text/plain; return 200 \"hello\"; }\n"
        "location = /echo { echo_read_request_body; echo -n $request_body; }\n"
        "}\n",
        {nginx_port.port()});
    auto env = test_env();
    auto serve_all = [](tcp::acceptor* acceptor, std::shared_ptr<ServiceEnvironment> env) -> asio::awaitable<void> {
        for (;;) {
            auto socket = co_await acceptor->async_accept(asio::use_awaitable);
            asio::co_spawn(co_await asio::this_coro::executor,
                           serve_http1_until_idle(net::box_tcp_stream(std::move(socket)), env, env->last_activity,
                                                  std::chrono::seconds(3600)),
                           asio::detached);
        }
    };
    auto serving = rt.spawn(serve_all(&agent, env));
    const std::string proxy_url = "http://" + authority(agent_port());

    // Parallel streams of one connection.
    EXPECT_EQ(run_command("nghttp -m 8 -H ':authority: " + to + "' " + proxy_url + "/hello"),
              "hellohellohellohellohellohellohellohello");
    // An upload larger than both windows comes back byte for byte.
    std::string upload;
    for (int i = 0; upload.size() < 3 * 1024 * 1024; ++i) upload += std::to_string(i) + ",";
    const auto file = dir.path() / "upload";
    std::ofstream(file, std::ios::binary) << upload;
    const std::string echoed =
        run_command("nghttp -d " + file.string() + " -H ':authority: " + to + "' " + proxy_url + "/echo");
    EXPECT_EQ(echoed.size(), upload.size());
    EXPECT_TRUE(echoed == upload);
    const std::string load = run_command("h2load -n 300 -c 3 -m 20 --connect-to=" + authority(agent_port()) +
                                         " http://" + to + "/hello");
    EXPECT_NE(load.find("300 succeeded"), std::string::npos) << load;
    EXPECT_NE(load.find("status codes: 300 2xx"), std::string::npos) << load;
    serving.abort();
    runtime::block_on(rt, serving.join());
}

// A stop: the client gets GOAWAY naming the stream under way, which still
// gets its whole answer; then the connection closes.
TEST_F(Fixture, AStopSendsGoawayAndLetsTheStreamUnderWayFinish) {
    support::TempDir dir;
    support::ReservedPort nginx_port;
    const std::string to = authority(nginx_port.port());
    httpclient::test::Nginx nginx(dir.path(),
                                  "server {\nlisten " + to + ";\nlocation = /slow { echo_sleep 3; echo -n slow; }\n}\n",
                                  {nginx_port.port()});
    auto env = test_env();
    auto drain = std::make_shared<WorkloadDrain>();
    env->drain = drain;
    const auto accepted_at = env->last_activity->at();
    auto serve = [](tcp::acceptor* acceptor, std::shared_ptr<ServiceEnvironment> env) -> asio::awaitable<void> {
        auto socket = co_await acceptor->async_accept(asio::use_awaitable);
        (void)co_await serve_http1_until_idle(net::box_tcp_stream(std::move(socket)), env, env->last_activity,
                                              std::chrono::seconds(3600));
    };
    auto serving = rt.spawn(serve(&agent, env));
    std::string out;
    std::thread client([&] {
        out = run_command("nghttp -v -H ':authority: " + to + "' http://" + authority(agent_port()) + "/slow");
    });
    // The request has reached the agent: nginx holds it for 3 s.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (env->last_activity->at() == accepted_at && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    drain->stop();
    client.join();
    const auto goaway = out.find("recv GOAWAY frame");
    ASSERT_NE(goaway, std::string::npos) << out;
    std::smatch last;
    const std::string after = out.substr(goaway);
    ASSERT_TRUE(std::regex_search(after, last, std::regex(R"(last_stream_id=(\d+), error_code=NO_ERROR)"))) << out;
    // nghttp's request stream is the one named, and it is answered in full after the GOAWAY.
    EXPECT_NE(after.find("recv (stream_id=" + last[1].str() + ") :status: 200"), std::string::npos) << out;
    EXPECT_NE(after.find("slow["), std::string::npos) << out;
    EXPECT_EQ(out.find("RST_STREAM"), std::string::npos) << out;
    // The connection ended by itself once its stream had.
    auto joined = runtime::block_on(rt, runtime::with_timeout(std::chrono::seconds(20), serving.join()));
    EXPECT_TRUE(joined.has_value());
}

TEST_F(Fixture, AConnectStreamIsATunnel) {
    // The target echoes what it reads until the end, on a thread of its own.
    asio::io_context echo_io;
    tcp::acceptor echo(echo_io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    std::thread echo_thread([&echo] {
        boost::system::error_code ec;
        auto s = echo.accept(ec);
        if (ec) return;
        char buf[4096];
        for (;;) {
            const auto n = s.read_some(asio::buffer(buf), ec);
            if (ec) break;
            asio::write(s, asio::buffer(buf, n), ec);
            if (ec) break;
        }
        s.shutdown(tcp::socket::shutdown_send, ec);
    });
    auto cp = std::make_shared<testing::MockControlPlaneClient>();
    // No directive: the tunnel is passed through to its target.
    cp->expect_get_directive().will([](std::string, std::string, std::string) -> testing::DirectiveOutcome {
        return tl::unexpected(controlplane::CommandsError::broken_channel());
    });
    ServeOutcome outcome{};
    auto serving = rt.spawn(serve_one(&agent, test_env(cp), std::chrono::seconds(3600), &outcome));
    auto client = [&]() -> asio::awaitable<std::string> {
        auto conn = co_await open_client(agent_port());
        http::Request connect;
        connect.head.method = "CONNECT";
        connect.head.authority = authority(echo.local_endpoint().port());
        auto stream = co_await http::h2_send_request(conn, std::move(connect));
        EXPECT_TRUE(stream.has_value());
        if (!stream) co_return "";
        auto response = co_await http::h2_read_response(conn, *stream);
        EXPECT_TRUE(response.has_value());
        if (!response || response->head.status != 200) co_return "status " + std::to_string(response ? response->head.status : 0);
        auto tunnel = http::h2_byte_stream(conn, *stream);
        const std::string sent = std::string("tunnelled \0 bytes", 17) + std::string(200000, 't');
        auto w = co_await tunnel->write_all(asio::buffer(sent));
        EXPECT_FALSE(w.ec);
        co_await tunnel->shutdown_write();
        std::string got;
        char buf[8192];
        for (;;) {
            auto r = co_await tunnel->read_some(asio::buffer(buf));
            if (r.ec) break;
            got.append(buf, r.bytes);
        }
        EXPECT_EQ(got.size(), sent.size());
        EXPECT_TRUE(got == sent);
        tunnel.reset();
        conn->shutdown();
        co_return "done";
    };
    EXPECT_EQ(runtime::block_on(rt, client()), "done");
    runtime::block_on(rt, serving.join());
    echo_thread.join();
}

// A client that opens streams and resets them at once gets no work done for
// them and loses its connection; the server workload barely hears of it.
TEST_F(Fixture, RapidResetEndsTheConnection) {
    Backend backend(rt.executor());
    auto backend_task = rt.spawn(run_backend(&backend));
    ServeOutcome outcome{};
    auto serving = rt.spawn(serve_one(&agent, test_env(), std::chrono::seconds(3600), &outcome));
    auto attack = [&]() -> asio::awaitable<std::vector<Frame>> {
        tcp::socket s(co_await asio::this_coro::executor);
        co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), agent_port()), asio::use_awaitable);
        std::string out = client_start();
        for (std::uint32_t id = 1; id < 2 * 5000; id += 2) {
            out += get_request(id, authority(backend.port()));
            out += frame(kRstStream, 0, id, be32(0x8));
        }
        boost::system::error_code ec;
        co_await asio::async_write(s, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
        co_return co_await read_frames(s, [](const Frame& f) { return f.type == kGoaway; });
    };
    const auto frames = runtime::block_on(rt, attack());
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back().type, kGoaway);
    runtime::block_on(rt, serving.join());
    EXPECT_LT(backend.heads().size(), 100u);
    backend_task.abort();
    runtime::block_on(rt, backend_task.join());
}

// PING and SETTINGS each want an acknowledgement: a client that sends them
// without reading the answers is cut off instead of piling them up.
TEST_F(Fixture, PingAndSettingsFloodsEndTheConnection) {
    for (const auto& [name, one] : std::vector<std::pair<std::string, std::string>>{
             {"PING", frame(kPing, 0, 0, std::string(8, 'p'))}, {"SETTINGS", frame(kSettings, 0, 0, "")}}) {
        tcp::acceptor a(rt.executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        ServeOutcome outcome{};
        auto serving = rt.spawn(serve_one(&a, test_env(), std::chrono::seconds(3600), &outcome));
        auto flood = [&, one = one]() -> asio::awaitable<std::size_t> {
            tcp::socket s(co_await asio::this_coro::executor);
            co_await s.async_connect(a.local_endpoint(), asio::use_awaitable);
            std::string batch;
            while (batch.size() < 1024 * 1024) batch += one;
            boost::system::error_code ec;
            co_await asio::async_write(s, asio::buffer(client_start()), asio::redirect_error(asio::use_awaitable, ec));
            std::size_t sent = 0;
            // Far more than the socket buffers hold: without the limit this
            // only ends at the cap.
            while (!ec && sent < 512 * 1024 * 1024) {
                co_await asio::async_write(s, asio::buffer(batch), asio::redirect_error(asio::use_awaitable, ec));
                sent += batch.size();
            }
            co_return sent;
        };
        const std::size_t sent = runtime::block_on(rt, flood());
        EXPECT_LT(sent, 512u * 1024 * 1024) << name;
        runtime::block_on(rt, serving.join());
        EXPECT_EQ(outcome, ServeOutcome::ConnectionEnded) << name;
    }
}

// Accepts connections and reads what comes, answering nothing, until told to
// drop them all.
struct SilentBackend {
    tcp::acceptor acceptor;
    std::vector<std::shared_ptr<tcp::socket>> held;
    std::atomic<std::size_t> accepted{0};
    runtime::Notify more;
    explicit SilentBackend(asio::any_io_executor ex)
        : acceptor(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
};

asio::awaitable<void> run_silent(SilentBackend* b) {
    for (;;) {
        auto s = std::make_shared<tcp::socket>(co_await b->acceptor.async_accept(asio::use_awaitable));
        b->held.push_back(s);
        ++b->accepted;
        b->more.notify_one();
    }
}

TEST_F(Fixture, StreamsBeyondOneHundredAreRefused) {
    SilentBackend backend(rt.executor());
    auto backend_task = rt.spawn(run_silent(&backend));
    ServeOutcome outcome{};
    auto serving = rt.spawn(serve_one(&agent, test_env(), std::chrono::seconds(3600), &outcome));
    tcp::socket client(rt.executor());
    auto attack = [&]() -> asio::awaitable<std::vector<Frame>> {
        co_await client.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), agent_port()),
                                      asio::use_awaitable);
        std::string out = client_start();
        for (std::uint32_t id = 1; id <= 201; id += 2) out += get_request(id, authority(backend.acceptor.local_endpoint().port()));
        co_await asio::async_write(client, asio::buffer(out), asio::use_awaitable);
        co_return co_await read_frames(client, [](const Frame& f) { return f.type == kRstStream || f.type == kGoaway; });
    };
    const auto frames = runtime::block_on(rt, attack());
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back().type, kRstStream);
    EXPECT_EQ(frames.back().stream, 201u);
    EXPECT_EQ(error_code_of(frames.back()), 0x7u);  // REFUSED_STREAM
    // The hundred others are all being forwarded.
    runtime::block_on(rt, [&]() -> asio::awaitable<void> {
        while (backend.accepted < 100) co_await backend.more.notified();
    }());
    client.close();
    backend_task.abort();
    runtime::block_on(rt, backend_task.join());
    backend.held.clear();  // the forwarding of each fails now
    runtime::block_on(rt, serving.join());
    EXPECT_EQ(backend.accepted.load(), 100u);
}

// A connection that fails ends the work of its streams at once: their
// requests waiting on a server that never answers do not keep the
// connection's tasks (and what they hold) alive until the read limit.
TEST_F(Fixture, AFailedConnectionEndsItsStreamTasksAtOnce) {
    SilentBackend backend(rt.executor());
    auto backend_task = rt.spawn(run_silent(&backend));
    ServeOutcome outcome{};
    auto serving = rt.spawn(serve_one(&agent, test_env(), std::chrono::seconds(3600), &outcome));
    tcp::socket client(rt.executor());
    runtime::block_on(rt, [&]() -> asio::awaitable<void> {
        co_await client.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), agent_port()),
                                      asio::use_awaitable);
        std::string out = client_start();
        for (std::uint32_t id = 1; id <= 5; id += 2) out += get_request(id, authority(backend.acceptor.local_endpoint().port()));
        co_await asio::async_write(client, asio::buffer(out), asio::use_awaitable);
        while (backend.accepted < 3) co_await backend.more.notified();
    }());
    client.close();
    const auto ended = runtime::block_on(rt, runtime::with_timeout(std::chrono::seconds(10), serving.join()));
    EXPECT_TRUE(ended.has_value()) << "the stream tasks still wait for the silent server";
    backend_task.abort();
    runtime::block_on(rt, backend_task.join());
    backend.held.clear();
    if (!ended) runtime::block_on(rt, serving.join());
}

}  // namespace
}  // namespace velder::proxy
