#include "proxy/protocols/tcp/protocol_identification.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "testing/block_on.hpp"
#include "testing/mock_protocol_identification_strategy.hpp"

namespace velder::proxy {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

struct Pair {
    tcp::socket near;  // the side the agent holds
    tcp::socket far;   // the peer
};

asio::awaitable<Pair> loopback_pair() {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket far(ex);
    co_await far.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
    tcp::socket near = co_await acceptor.async_accept(asio::use_awaitable);
    co_return Pair{std::move(near), std::move(far)};
}

// Sends `bytes` from the peer and waits until the agent's side can read them,
// so that a non-waiting read sees them.
asio::awaitable<void> send_and_settle(Pair& p, const std::string& bytes) {
    co_await asio::async_write(p.far, asio::buffer(bytes), asio::use_awaitable);
    co_await p.near.async_wait(tcp::socket::wait_read, asio::use_awaitable);
}

asio::awaitable<std::string> read_to_end(net::ByteReader& reader) {
    std::string out;
    char buf[3];  // small, so the replayed bytes come over several reads
    for (;;) {
        net::IoResult r = co_await reader.read_some(asio::buffer(buf));
        if (r.ec) break;
        out.append(buf, r.bytes);
    }
    co_return out;
}

std::string as_text(std::span<const std::uint8_t> b) { return std::string(b.begin(), b.end()); }

TEST(ProtocolIdentificationTest, SilentClientGivesNoneAndLaterBytesPassUntouched) {
    testing::block_on([]() -> asio::awaitable<void> {
        Pair p = co_await loopback_pair();
        PeekedStream client = peek_client_first(net::box_tcp_stream(std::move(p.near)));
        EXPECT_EQ(client.try_identify(), std::nullopt);
        EXPECT_TRUE(client.buffer().empty());

        SplitStream halves = split_with_replay(std::move(client));
        co_await asio::async_write(p.far, asio::buffer(std::string("GET / HTTP/1.1\r\n\r\n")), asio::use_awaitable);
        p.far.shutdown(tcp::socket::shutdown_send);
        EXPECT_EQ(co_await read_to_end(*halves.reader), "GET / HTTP/1.1\r\n\r\n");
    }());
}

TEST(ProtocolIdentificationTest, PeekedBytesAreReplayedFirstExactlyOnce) {
    testing::block_on([]() -> asio::awaitable<void> {
        Pair p = co_await loopback_pair();
        co_await send_and_settle(p, "HEAD ");
        PeekedStream client = peek_client_first(net::box_tcp_stream(std::move(p.near)));
        EXPECT_EQ(client.try_identify(), IdentifiedProtocol::Http);
        EXPECT_EQ(as_text(client.buffer()), "HEAD ");

        SplitStream halves = split_with_replay(std::move(client));
        co_await asio::async_write(p.far, asio::buffer(std::string("/x HTTP/1.1\r\n\r\n")), asio::use_awaitable);
        p.far.shutdown(tcp::socket::shutdown_send);
        EXPECT_EQ(co_await read_to_end(*halves.reader), "HEAD /x HTTP/1.1\r\n\r\n");

        // The writer reaches the peer.
        net::IoResult w = co_await halves.writer->write_all(asio::buffer(std::string("HTTP/1.1 200 OK\r\n\r\n")));
        EXPECT_FALSE(w.ec);
        EXPECT_FALSE(co_await halves.writer->shutdown_write());
        std::string got;
        auto [ec, n] = co_await asio::async_read(p.far, asio::dynamic_buffer(got),
                                                 asio::as_tuple(asio::use_awaitable));
        EXPECT_EQ(ec, asio::error::eof);
        EXPECT_EQ(got, "HTTP/1.1 200 OK\r\n\r\n");
        (void)n;
    }());
}

TEST(ProtocolIdentificationTest, TakesAtMostEightBytes) {
    testing::block_on([]() -> asio::awaitable<void> {
        Pair p = co_await loopback_pair();
        const std::string request = "*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$1\r\nv\r\n";
        co_await send_and_settle(p, request);
        PeekedStream client = peek_client_first(net::box_tcp_stream(std::move(p.near)));
        EXPECT_EQ(client.try_identify(), IdentifiedProtocol::Redis);
        EXPECT_EQ(as_text(client.buffer()), request.substr(0, 8));

        SplitStream halves = split_with_replay(std::move(client));
        p.far.shutdown(tcp::socket::shutdown_send);
        EXPECT_EQ(co_await read_to_end(*halves.reader), request);
    }());
}

TEST(ProtocolIdentificationTest, ServerFirstSeesMysqlGreeting) {
    testing::block_on([]() -> asio::awaitable<void> {
        Pair p = co_await loopback_pair();
        const std::string greeting("\x4A\x00\x00\x00\x0A" "8.0.36\x00", 12);
        co_await send_and_settle(p, greeting);
        PeekedStream server = peek_server_first(net::box_tcp_stream(std::move(p.near)));
        EXPECT_EQ(server.try_identify(), IdentifiedProtocol::Mysql);
        SplitStream halves = split_with_replay(std::move(server));
        p.far.shutdown(tcp::socket::shutdown_send);
        EXPECT_EQ(co_await read_to_end(*halves.reader), greeting);
    }());
}

TEST(ProtocolIdentificationTest, EndOfStreamGivesNone) {
    testing::block_on([]() -> asio::awaitable<void> {
        Pair p = co_await loopback_pair();
        p.far.shutdown(tcp::socket::shutdown_send);
        co_await p.near.async_wait(tcp::socket::wait_read, asio::use_awaitable);
        PeekedStream client = peek_client_first(net::box_tcp_stream(std::move(p.near)));
        EXPECT_EQ(client.try_identify(), std::nullopt);
        EXPECT_TRUE(client.buffer().empty());
    }());
}

TEST(ProtocolIdentificationTest, ClassifierSeesThePeekedBytes) {
    testing::block_on([]() -> asio::awaitable<void> {
        Pair p = co_await loopback_pair();
        co_await send_and_settle(p, "GET ");
        auto classifier = std::make_shared<testing::MockProtocolIdentificationStrategy>();
        classifier->expect_try_identify()
            .with([](std::span<const std::uint8_t> b) { return as_text(b) == "GET "; })
            .once()
            .returns(std::optional<IdentifiedProtocol>(IdentifiedProtocol::Postgres));
        PeekedStream s(net::box_tcp_stream(std::move(p.near)), classifier);
        EXPECT_EQ(s.try_identify(), IdentifiedProtocol::Postgres);
        classifier->checkpoint();
    }());
}

TEST(ProtocolIdentificationTest, UnexpectedClassifierCallNamesTheBytes) {
    testing::MockProtocolIdentificationStrategy classifier;
    const std::vector<std::uint8_t> get{'G', 'E', 'T', ' '};
    try {
        (void)classifier.try_identify(get);
        FAIL() << "no abort";
    } catch (const testing::MockAbort& e) {
        EXPECT_STREQ(e.what(),
                     "MockProtocolIdentificationStrategy::try_identify([71, 69, 84, 32]): No matching expectation found");
    }
}

}  // namespace
}  // namespace velder::proxy
