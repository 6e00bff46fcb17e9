// The opening watchdog of a connection against a server that answers at a
// moment the test chooses: the client's io_context only runs when the test
// drives it, so the timer's expiry and the server's answer reach it in the
// same poll (the socket's completion first, then the timer's). And the
// session's table of calls, against an in-memory server session.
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
#include "grpc/framing.hpp"
#include "grpc/h2_session.hpp"
#include "http/h2_session.hpp"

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

// A call dropped before its stream closed: when the stream closes, the
// session forgets it, as it does for a call that is still held.
TEST(GrpcH2Session, ACallDroppedBeforeItsStreamClosesIsForgotten) {
    H2Session client;
    http::H2Session server(http::H2Role::Server, http::H2Settings{});
    std::shared_ptr<http::H2Stream> served;
    server.on_request = [&served](std::shared_ptr<http::H2Stream> s) { served = std::move(s); };
    ASSERT_TRUE(client.start());
    ASSERT_TRUE(server.start());
    const auto pump = [&] {
        for (;;) {
            std::string to_server;
            std::string to_client;
            std::vector<http::H2OutputPiece> pieces;  // none: the messages are small
            ASSERT_TRUE(client.take_output(to_server, 1 << 20, pieces));
            ASSERT_TRUE(pieces.empty());
            if (!to_server.empty()) ASSERT_TRUE(server.receive(to_server));
            ASSERT_TRUE(server.take_output(to_client, 1 << 20));
            if (!to_client.empty()) ASSERT_TRUE(client.receive(to_client));
            if (to_server.empty() && to_client.empty()) return;
        }
    };
    const http::HeaderList fields = {
        {":method", "POST"}, {":scheme", "https"}, {":path", "/korvel.ZarvCommander/GetPolicy"},
        {":authority", "localhost"}, {"te", "trailers"}, {"content-type", "application/grpc"}};

    for (const bool held : {true, false}) {
        SCOPED_TRACE(held ? "call held" : "call dropped");
        auto call = std::make_shared<H2Stream>();
        call->request_body = std::make_shared<const std::string>(frame_message("x"));
        ASSERT_TRUE(client.submit(call, fields));
        pump();
        ASSERT_TRUE(served);
        EXPECT_EQ(client.tracked_calls(), 1u);
        client.reset(*call, http::kH2Cancel);
        if (!held) call.reset();
        pump();
        EXPECT_EQ(client.open_streams(), 0u);
        EXPECT_EQ(client.tracked_calls(), 0u);
        served.reset();
    }
}

}  // namespace
}  // namespace velder::grpc::detail
