// The TCP server over loopback: the started line, one served task per
// connection with the configured port, the active-connections gauge, bind
// and accept errors, and cancellation.
#include "proxy/connections/connection_tcp_server.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/errc.hpp>

#include "logging/capture.hpp"
#include "proxy/connections/connection_active_gauge.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"
#include "support/eventually.hpp"
#include "support/reserved_port.hpp"

namespace velder::proxy {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

struct Call {
    net::SocketAddress client;
    std::uint16_t proxy_port;
    runtime::Clock::time_point accepted_at;
};

// Echoes until the client finishes sending; optionally fails afterwards,
// or waits for the client's first byte (silent limit).
class EchoHandler final : public ProtocolHandler {
public:
    explicit EchoHandler(bool fail_at_end = false, std::optional<runtime::Clock::duration> silent = std::nullopt)
        : fail_at_end_(fail_at_end), silent_(silent) {}

    asio::awaitable<void> handle_connection(net::BoxedStream stream, net::SocketAddress client,
                                            std::uint16_t proxy_port, runtime::Clock::time_point accepted_at) override {
        {
            std::lock_guard lock(m_);
            calls_.push_back({client, proxy_port, accepted_at});
        }
        std::array<char, 64> buf{};
        for (;;) {
            auto r = co_await stream->read_some(asio::buffer(buf));
            if (r.ec) break;
            auto w = co_await stream->write_all(asio::buffer(buf.data(), r.bytes));
            if (w.ec) break;
        }
        if (fail_at_end_) throw std::runtime_error("handler failed");
    }

    std::string name() const override { return "HTTP"; }
    std::optional<runtime::Clock::duration> silent_limit() const override { return silent_; }
    asio::awaitable<void> handle_silent_connection(net::SocketAddress client, std::uint16_t proxy_port) override {
        std::lock_guard lock(m_);
        silent_calls_.push_back({client, proxy_port, {}});
        co_return;
    }

    std::vector<Call> calls() const {
        std::lock_guard lock(m_);
        return calls_;
    }
    std::vector<Call> silent_calls() const {
        std::lock_guard lock(m_);
        return silent_calls_;
    }

private:
    bool fail_at_end_;
    std::optional<runtime::Clock::duration> silent_;
    mutable std::mutex m_;
    std::vector<Call> calls_;
    std::vector<Call> silent_calls_;
};

// Connection tasks end on the runtime's threads; give them time under load.
bool eventually(const std::function<bool()>& done) { return support::eventually(done, std::chrono::seconds(10)); }

// A client that has had one byte echoed, so its handler is surely running.
tcp::socket connect_and_echo(asio::io_context& io, const tcp::endpoint& to) {
    tcp::socket c(io);
    c.connect(to);
    const char out = 'x';
    asio::write(c, asio::buffer(&out, 1));
    char in = 0;
    asio::read(c, asio::buffer(&in, 1));
    EXPECT_EQ(in, out);
    return c;
}

struct TcpServerTest : ::testing::Test {
    runtime::Runtime rt{{.worker_threads = 2, .blocking_threads = 1}};
    asio::io_context io;
    logging::CapturedLines log{logging::Level::info};

    std::size_t count_messages(const std::string& message) const {
        std::size_t n = 0;
        for (const auto& m : log.messages()) n += m == message ? 1 : 0;
        return n;
    }
};

TEST_F(TcpServerTest, ServesEachConnectionAndCountsItWhileOpen) {
    const auto loopback = asio::ip::make_address("127.0.0.1");
    const support::ReservedPort reserved;
    const std::uint16_t port = reserved.port();
    auto handler = std::make_shared<EchoHandler>();
    auto server = new_tcp_server({net::Ipv4Address{127, 0, 0, 1}, port}, handler);
    auto task = rt.spawn(run_tcp_server(server));

    const std::string started = "HTTP handler started on address 127.0.0.1:" + std::to_string(port) + ".";
    ASSERT_TRUE(eventually([&] { return log.has_message(started); }));

    const auto before = active_connections_gauge().value(port);
    std::vector<tcp::socket> clients;
    for (int i = 0; i < 3; ++i) clients.push_back(connect_and_echo(io, {loopback, port}));
    EXPECT_EQ(active_connections_gauge().value(port), before + 3);

    const auto calls = handler->calls();
    ASSERT_EQ(calls.size(), 3u);
    for (std::size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].proxy_port, port);
        bool from_a_client = false;
        for (const auto& c : clients) from_a_client |= calls[i].client == to_socket_address(c.local_endpoint());
        EXPECT_TRUE(from_a_client) << net::format_socket_address(calls[i].client);
    }

    clients.clear();  // closing ends each handler
    EXPECT_TRUE(eventually([&] { return active_connections_gauge().value(port) == before; }));
    EXPECT_EQ(count_messages(started), 1u);

    task.abort();
    auto ended = runtime::block_on(rt, task.join());
    ASSERT_FALSE(ended);
    EXPECT_TRUE(ended.error().is_cancelled()) << ended.error().to_string();
}

TEST_F(TcpServerTest, StartedLineShowsIpv6InBrackets) {
    const auto v6_loopback = asio::ip::make_address("::1");
    std::optional<support::ReservedPort> reserved;
    try {
        reserved.emplace("::1");
    } catch (const std::exception&) {
        GTEST_SKIP() << "no IPv6 loopback here";
    }
    const std::uint16_t port = reserved->port();
    net::Ipv6Address ip{};
    ip[15] = 1;
    auto server = new_tcp_server({ip, port}, std::make_shared<EchoHandler>());
    auto task = rt.spawn(run_tcp_server(server));
    EXPECT_TRUE(eventually(
        [&] { return log.has_message("HTTP handler started on address [::1]:" + std::to_string(port) + "."); }));
    auto client = connect_and_echo(io, {v6_loopback, port});
    task.abort();
}

TEST_F(TcpServerTest, BindErrorIsReturnedUnlogged) {
    tcp::acceptor holder(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const std::uint16_t taken = holder.local_endpoint().port();
    auto server = new_tcp_server({net::Ipv4Address{127, 0, 0, 1}, taken}, std::make_shared<EchoHandler>());
    auto error = runtime::block_on(rt, run_tcp_server(server));
    EXPECT_EQ(error, asio::error::address_in_use);

    // An address this host does not have.
    auto foreign = new_tcp_server({net::Ipv4Address{192, 0, 2, 1}, taken}, std::make_shared<EchoHandler>());
    const auto foreign_error = runtime::block_on(rt, run_tcp_server(foreign));
    EXPECT_TRUE(foreign_error == boost::system::errc::address_not_available) << foreign_error.message();
    EXPECT_TRUE(log.messages().empty());
}

// A real acceptor whose first accept fails.
class FailingOnceSource final : public ConnectionSource {
public:
    explicit FailingOnceSource(tcp::acceptor& acceptor) : acceptor_(acceptor) {}

    asio::awaitable<tl::expected<AcceptedSocket, boost::system::error_code>> accept() override {
        if (!failed_) {
            failed_ = true;
            co_return tl::unexpected(make_error_code(asio::error::connection_aborted));
        }
        tcp::endpoint peer;
        auto [ec, socket] = co_await acceptor_.async_accept(peer, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return tl::unexpected(ec);
        co_return AcceptedSocket{std::move(socket), to_socket_address(peer)};
    }

private:
    tcp::acceptor& acceptor_;
    bool failed_ = false;
};

// Also shows that the proxy port is the configured one, not the port the
// connection really arrived on.
TEST_F(TcpServerTest, AcceptErrorIsLoggedAndTheNextConnectionServed) {
    const support::ReservedPort reserved;  // never bound by the server here: only its number counts
    const std::uint16_t configured = reserved.port();
    auto handler = std::make_shared<EchoHandler>();
    auto server = new_tcp_server({net::Ipv4Address{127, 0, 0, 1}, configured}, handler);

    tcp::acceptor acceptor(rt.executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const tcp::endpoint actual = acceptor.local_endpoint();
    ASSERT_NE(actual.port(), configured);
    FailingOnceSource source(acceptor);
    auto loop = [&]() -> asio::awaitable<void> { co_await run_accept_loop(server, source); };
    auto task = rt.spawn(loop());

    auto client = connect_and_echo(io, actual);
    const auto calls = handler->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].proxy_port, configured);
    EXPECT_EQ(active_connections_gauge().value(configured), 1);
    EXPECT_EQ(active_connections_gauge().value(actual.port()), 0);
    EXPECT_TRUE(log.has_message("Error accepting connection in HTTP handler: " +
                                make_error_code(asio::error::connection_aborted).message()));

    client.close();
    EXPECT_TRUE(eventually([&] { return active_connections_gauge().value(configured) == 0; }));
    task.abort();
    auto ended = runtime::block_on(rt, task.join());
    ASSERT_FALSE(ended);
    EXPECT_TRUE(ended.error().is_cancelled());
}

// Out of descriptors, every accept fails at once: the loop pauses between
// attempts instead of spinning. Its pauses are recorded, not slept; the
// third one waits until the test has looked.
class ExhaustedSource final : public ConnectionSource {
public:
    asio::awaitable<tl::expected<AcceptedSocket, boost::system::error_code>> accept() override {
        ++calls;
        co_return tl::unexpected(make_error_code(boost::system::errc::too_many_files_open));
    }
    asio::awaitable<void> wait(std::chrono::milliseconds pause) override {
        {
            std::lock_guard lock(m);
            pauses.push_back(pause);
        }
        if (pauses_seen() == 3) {
            third_pause.release();
            co_await runtime::sleep_for(std::chrono::hours(1));  // until the test aborts the loop
        }
    }
    std::size_t pauses_seen() {
        std::lock_guard lock(m);
        return pauses.size();
    }
    std::atomic<int> calls{0};
    std::mutex m;
    std::vector<std::chrono::milliseconds> pauses;
    std::binary_semaphore third_pause{0};
};

TEST_F(TcpServerTest, RunningOutOfDescriptorsPausesTheAcceptLoop) {
    auto server = new_tcp_server({net::Ipv4Address{127, 0, 0, 1}, 1}, std::make_shared<EchoHandler>());
    ExhaustedSource source;
    auto loop = [&]() -> asio::awaitable<void> { co_await run_accept_loop(server, source); };
    auto task = rt.spawn(loop());
    source.third_pause.acquire();
    // One pause after each failed accept, none skipped.
    EXPECT_EQ(source.calls.load(), 3);
    EXPECT_EQ(source.pauses, std::vector<std::chrono::milliseconds>(3, kExhaustedAcceptPause));
    task.abort();
    (void)runtime::block_on(rt, task.join());
}

// A handler whose clients speak first gets a connection only once it is
// readable (a byte or its end), with the time it was accepted; meanwhile
// the connection counts.
TEST_F(TcpServerTest, SilentConnectionReachesTheHandlerOnlyOnceReadable) {
    const support::ReservedPort reserved;
    const std::uint16_t port = reserved.port();
    auto handler = std::make_shared<EchoHandler>(false, std::chrono::hours(1));
    auto server = new_tcp_server({net::Ipv4Address{127, 0, 0, 1}, port}, handler);
    auto task = rt.spawn(run_tcp_server(server));
    ASSERT_TRUE(eventually([&] { return !log.messages().empty(); }));
    const tcp::endpoint to(asio::ip::make_address("127.0.0.1"), port);
    const auto before = active_connections_gauge().value(port);

    const auto connected_at = runtime::Clock::now();
    tcp::socket quiet(io);
    quiet.connect(to);
    ASSERT_TRUE(eventually([&] { return active_connections_gauge().value(port) == before + 1; }));
    EXPECT_TRUE(handler->calls().empty());

    const char out = 'x';
    asio::write(quiet, asio::buffer(&out, 1));
    char in = 0;
    asio::read(quiet, asio::buffer(&in, 1));
    EXPECT_EQ(in, out);
    auto calls = handler->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].proxy_port, port);
    EXPECT_EQ(calls[0].client, to_socket_address(quiet.local_endpoint()));
    EXPECT_GE(calls[0].accepted_at, connected_at);
    EXPECT_LE(calls[0].accepted_at, runtime::Clock::now());

    // Closed before a byte: the handler still meets the end itself.
    {
        tcp::socket gone(io);
        gone.connect(to);
    }
    EXPECT_TRUE(eventually([&] { return handler->calls().size() == 2; }));
    quiet.close();
    EXPECT_TRUE(eventually([&] { return active_connections_gauge().value(port) == before; }));
    EXPECT_TRUE(handler->silent_calls().empty());
    task.abort();
}

// Past the silent limit the handler is told instead, and the connection
// closes without ever being served.
TEST_F(TcpServerTest, ConnectionSilentPastTheLimitIsHandedToTheHandlerAndClosed) {
    const support::ReservedPort reserved;
    const std::uint16_t port = reserved.port();
    auto handler = std::make_shared<EchoHandler>(false, runtime::Clock::duration::zero());
    auto server = new_tcp_server({net::Ipv4Address{127, 0, 0, 1}, port}, handler);
    auto task = rt.spawn(run_tcp_server(server));
    ASSERT_TRUE(eventually([&] { return !log.messages().empty(); }));
    const auto before = active_connections_gauge().value(port);

    tcp::socket quiet(io);
    quiet.connect({asio::ip::make_address("127.0.0.1"), port});
    char in = 0;
    boost::system::error_code ec;
    asio::read(quiet, asio::buffer(&in, 1), ec);
    EXPECT_EQ(ec, asio::error::eof);
    const auto silent = handler->silent_calls();
    ASSERT_EQ(silent.size(), 1u);
    EXPECT_EQ(silent[0].client, to_socket_address(quiet.local_endpoint()));
    EXPECT_EQ(silent[0].proxy_port, port);
    EXPECT_TRUE(handler->calls().empty());
    EXPECT_TRUE(eventually([&] { return active_connections_gauge().value(port) == before; }));
    task.abort();
}

// Connections whose first byte is there before their wait starts, handed
// over from another thread than their worker's (as the accept loop does): the
// byte may be seen at once, and the silent timer must still be cancelled, or
// the connection's waiting state (which holds the server) would stay for the
// whole silent limit.
TEST_F(TcpServerTest, AConnectionReadableAtOnceLeavesNoSilentWaitBehind) {
    auto handler = std::make_shared<EchoHandler>(false, std::chrono::hours(1));
    auto server = new_tcp_server({net::Ipv4Address{127, 0, 0, 1}, 0}, handler);
    tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    constexpr std::size_t kConnections = 1000;
    for (std::size_t i = 0; i < kConnections; ++i) {
        tcp::socket client(io);
        client.connect(acceptor.local_endpoint());
        const char out = 'x';
        asio::write(client, asio::buffer(&out, 1));
        client.shutdown(tcp::socket::shutdown_send);
        tcp::socket accepted(rt.next_connection_executor());
        acceptor.accept(accepted);
        wait_for_first_byte(std::move(accepted), to_socket_address(client.local_endpoint()), server);
    }
    ASSERT_TRUE(eventually([&] { return handler->calls().size() == kConnections; }));
    EXPECT_TRUE(eventually([&] { return server.use_count() == 1; }))
        << server.use_count() - 1 << " connections still hold the server";
    EXPECT_TRUE(handler->silent_calls().empty());
}

TEST_F(TcpServerTest, FailingHandlerStillLowersTheGauge) {
    const support::ReservedPort reserved;
    const std::uint16_t port = reserved.port();
    auto server = new_tcp_server({net::Ipv4Address{127, 0, 0, 1}, port}, std::make_shared<EchoHandler>(true));
    auto task = rt.spawn(run_tcp_server(server));
    ASSERT_TRUE(eventually([&] { return !log.messages().empty(); }));

    auto client = connect_and_echo(io, {asio::ip::make_address("127.0.0.1"), port});
    EXPECT_EQ(active_connections_gauge().value(port), 1);
    client.close();
    EXPECT_TRUE(eventually([&] { return active_connections_gauge().value(port) == 0; }));
    task.abort();
}

}  // namespace
}  // namespace velder::proxy
