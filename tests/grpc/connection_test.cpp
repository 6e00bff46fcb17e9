// The opening watchdog of a connection against a server that answers at a
// moment the test chooses: the client's io_context only runs when the test
// drives it, so the timer's expiry and the server's answer reach it in the
// same poll (the socket's completion first, then the timer's).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "grpc/connection.hpp"

namespace velder::grpc::detail {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// Accepts one connection, reads the client's first bytes, then closes when
// told to.
class ClosingServer {
public:
    ClosingServer() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        thread_ = std::thread([this] {
            tcp::socket socket(io_);
            acceptor_.accept(socket);
            char buf[512];
            boost::system::error_code ec;
            socket.read_some(asio::buffer(buf), ec);
            hello_.set_value(std::chrono::steady_clock::now());
            close_.get_future().wait();
            socket.close(ec);
            closed_.set_value();
        });
    }
    ~ClosingServer() {
        if (thread_.joinable()) thread_.join();
    }

    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    std::future<std::chrono::steady_clock::time_point> hello() { return hello_.get_future(); }
    void close_now() {
        close_.set_value();
        closed_.get_future().wait();
    }

private:
    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::promise<std::chrono::steady_clock::time_point> hello_;
    std::promise<void> close_;
    std::promise<void> closed_;
    std::thread thread_;
};

TEST(GrpcConnection, AWatchdogThatFiresAsTheOpeningFailsTouchesNothing) {
    ClosingServer server;
    auto hello = server.hello();
    asio::io_context io;
    ConnectSpec spec;
    spec.host = "127.0.0.1";
    spec.host_is_ip = true;
    spec.port = server.port();
    spec.use_system_roots = false;
    spec.handshake_timeout = 200ms;
    std::optional<tl::expected<std::shared_ptr<Connection>, TransportError>> result;
    asio::co_spawn(io, Connection::open(io.get_executor(), spec), [&](std::exception_ptr e, auto r) {
        ASSERT_FALSE(e);
        result = std::move(r);
    });

    // Until the client hello is out; the handshake's watchdog is armed by then.
    while (hello.wait_for(0s) != std::future_status::ready) {
        io.poll();
        std::this_thread::yield();
    }
    const auto hello_at = hello.get();
    // The client does not run: its deadline passes, then the server's close
    // is waiting in the socket. One poll sees both.
    std::this_thread::sleep_until(hello_at + spec.handshake_timeout + 10ms);
    server.close_now();
    while (!result) io.run_one();
    // Whatever the watchdog left queued runs now, after the connection has gone.
    io.poll();

    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->has_value());
    EXPECT_EQ(result->error().kind(), TransportErrorKind::Tls) << base::format_error_chain(result->error());
}

}  // namespace
}  // namespace velder::grpc::detail
