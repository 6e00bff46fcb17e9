// Connecting to a server workload over loopback: the stream and peer
// address, names tried address by address, refusals, and the time-out.
#include "proxy/resolution/server_workload_connection.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "runtime/runtime.hpp"
#include "testing/mock_server_workload_connecting.hpp"

namespace velder::proxy {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

struct ServerConnectionTest : ::testing::Test {
    runtime::Runtime rt{{.worker_threads = 2, .blocking_threads = 1}};
    asio::io_context io;
    tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};

    std::uint16_t port() const { return acceptor.local_endpoint().port(); }

    ServerConnectResult connect(std::string address, std::uint64_t timeout_secs = 5) {
        auto connecting = new_server_workload_connecting();
        return runtime::block_on(rt, connecting->try_connect_to_server(std::move(address), timeout_secs));
    }
};

TEST_F(ServerConnectionTest, GivesAWorkingStreamAndThePeer) {
    for (std::uint64_t timeout : {std::uint64_t{5}, std::numeric_limits<std::uint64_t>::max()}) {
        auto c = connect("127.0.0.1:" + std::to_string(port()), timeout);
        ASSERT_TRUE(c) << c.error().display();
        EXPECT_EQ(c->peer, (net::SocketAddress{net::Ipv4Address{127, 0, 0, 1}, port()}));

        tcp::socket accepted = acceptor.accept();
        const std::string hello = "hello";
        auto written = runtime::block_on(rt, c->stream->write_all(asio::buffer(hello)));
        ASSERT_FALSE(written.ec) << written.ec.message();
        std::array<char, 5> got{};
        asio::read(accepted, asio::buffer(got));
        EXPECT_EQ(std::string(got.data(), got.size()), hello);
    }
}

// Whatever order the system lists localhost's addresses in, one of them is
// this IPv4 listener: a refused ::1 is passed over for the next address.
TEST_F(ServerConnectionTest, NamesAreTriedAddressByAddress) {
    auto c = connect("localhost:" + std::to_string(port()));
    ASSERT_TRUE(c) << c.error().display();
    EXPECT_EQ(c->peer.port, port());
}

TEST_F(ServerConnectionTest, RefusedConnectionGivesTheSystemError) {
    const std::string address = "127.0.0.1:" + std::to_string(port());
    acceptor.close();
    auto c = connect(address);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().code, asio::error::connection_refused);
    EXPECT_EQ(c.error().display(), c.error().code.message());

    auto bad = connect("no-port-here");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().display(), "invalid socket address");
}

// A listener whose accept queue is full drops further handshakes, so the
// connect neither succeeds nor fails before the deadline.
TEST_F(ServerConnectionTest, ServerThatAcceptsNothingTimesOut) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 0), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
        const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        (void)::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
        fillers.push_back(s);
    }

    auto c = connect("127.0.0.1:" + std::to_string(ntohs(address.sin_port)), 1);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().display(), "connection timeout");
    EXPECT_EQ(c.error().code.value(), 0);

    for (int s : fillers) ::close(s);
    ::close(listener);
}

}  // namespace
}  // namespace velder::proxy
