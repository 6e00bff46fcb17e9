// A CONNECT stream's byte stream closed by its server while bytes are still
// queued and the client has not ended its side (a tunnel whose inner
// connection the server ends, as after "Connection: close"): the client
// gets every byte and the stream's end before any reset.
#include <gtest/gtest.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "http/h2_connection.hpp"
#include "http/h2_stream.hpp"

namespace velder::http {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// The server's last words, well beyond what the byte stream queues before a
// write returns: most of them are still queued when it closes.
const std::string kAnswer = [] {
    std::string s;
    for (int i = 0; s.size() < 512 * 1024; ++i) s += "line " + std::to_string(i) + "\n";
    return s;
}();

asio::awaitable<void> answer_and_close(std::shared_ptr<H2Connection> conn, std::shared_ptr<H2Stream> stream) {
    (void)h2_request(conn, stream);
    co_await h2_write_response(conn, stream, Response{});
    auto tunnel = h2_byte_stream(conn, stream);
    co_await tunnel->write_all(asio::buffer(kAnswer));
    tunnel->close();  // no shutdown_write: the close alone ends the tunnel
}

struct Got {
    std::string bytes;
    std::string end;  // "eof", or the error the read ended with
    bool reset_before_end = false;
};

TEST(H2Tunnel, AClosedByteStreamSendsWhatWasQueuedThenItsEnd) {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket near(io);
    near.connect(acceptor.local_endpoint());
    auto server = H2Connection::make(net::box_tcp_stream(acceptor.accept()), H2Role::Server, H2Settings{});
    server->on_request([&io, weak = std::weak_ptr<H2Connection>(server)](std::shared_ptr<H2Stream> s) {
        if (auto c = weak.lock()) asio::co_spawn(io, answer_and_close(c, std::move(s)), asio::detached);
    });
    asio::co_spawn(
        io, [server]() -> asio::awaitable<void> { co_await server->run(); }, asio::detached);
    auto client = H2Connection::make(net::box_tcp_stream(std::move(near)), H2Role::Client, H2Settings{});
    asio::co_spawn(
        io, [client]() -> asio::awaitable<void> { co_await client->run(); }, asio::detached);

    std::optional<Got> got;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            Request request;
            request.head.method = "CONNECT";
            request.head.authority = "tun.test:443";
            auto stream = co_await h2_send_request(client, std::move(request));
            if (!stream) {
                got = Got{"", "send: " + stream.error().text};
                co_return;
            }
            auto response = co_await h2_read_response(client, *stream);
            if (!response) {
                got = Got{"", "read: " + response.error().text};
                co_return;
            }
            // The client keeps its side open, as a tunnel's client does
            // until it has read the answer.
            auto tunnel = h2_byte_stream(client, *stream);
            Got out;
            std::array<char, 16 * 1024> buf;
            for (;;) {
                auto r = co_await tunnel->read_some(asio::buffer(buf));
                if (r.ec) {
                    out.end = r.ec == asio::error::eof ? "eof" : r.ec.message();
                    break;
                }
                out.bytes.append(buf.data(), r.bytes);
            }
            out.reset_before_end = (*stream)->reset;
            got = std::move(out);
            io.stop();
        },
        asio::detached);
    io.run_for(std::chrono::seconds(30));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->end, "eof");
    EXPECT_EQ(got->bytes.size(), kAnswer.size());
    EXPECT_TRUE(got->bytes == kAnswer);
    EXPECT_FALSE(got->reset_before_end);
}

}  // namespace
}  // namespace velder::http
