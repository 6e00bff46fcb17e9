// A workload that leaves while a read of its server's connection waits ends
// that read and the server's connection as the workload's own ended: closed
// behind what was sent, or reset. A read that begins after the workload left
// fails at once. Real loopback sockets on the multi-threaded runtime.
#include "proxy/protocols/http/workload_presence.hpp"

#include <gtest/gtest.h>

#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "proxy/protocols/http/timed_stream.hpp"
#include "runtime/runtime.hpp"

namespace velder::proxy {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

struct Pair {
    tcp::socket ours;
    tcp::socket theirs;
};

asio::awaitable<Pair> socket_pair() {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket ours(ex);
    co_await ours.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
    tcp::socket theirs = co_await acceptor.async_accept(asio::use_awaitable);
    co_return Pair{std::move(ours), std::move(theirs)};
}

// A server connection (timed, as forwarding opens it), its reads made on a
// workload's behalf.
struct Exchange {
    net::BoxedStream server;  // ours, towards the server
    tcp::socket server_peer;  // the server
    std::shared_ptr<WorkloadPresence> presence = std::make_shared<WorkloadPresence>();
};

asio::awaitable<Exchange> exchange() {
    auto s = co_await socket_pair();
    Exchange x{timed_stream(net::box_tcp_stream(std::move(s.ours)), 1h, 1h), std::move(s.theirs)};
    dynamic_cast<WaitWatching&>(*x.server).serve_workload(x.presence.get());
    co_return x;
}

TEST(WorkloadPresence, ALeaveEndsTheServersConnectionAsTheWorkloadsEnded) {
    struct Case {
        const char* name;
        bool reset;
        bool before_the_read;
    };
    const Case cases[] = {{"closed, while the read waits", false, false},
                          {"reset, while the read waits", true, false},
                          {"closed, before the read", false, true},
                          {"reset, before the read", true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        runtime::Runtime rt{{.worker_threads = 2, .blocking_threads = 1}};
        runtime::block_on(rt, [&]() -> asio::awaitable<void> {
            auto x = co_await exchange();
            const std::string request = "GET /a HTTP/1.1\r\nHost: h\r\n\r\n";
            auto w = co_await x.server->write_all(asio::buffer(request));
            EXPECT_FALSE(w.ec);
            asio::steady_timer leave(co_await asio::this_coro::executor, 300ms);
            if (c.before_the_read) {
                x.presence->leave(c.reset);
            } else {
                leave.async_wait([&](const boost::system::error_code&) { x.presence->leave(c.reset); });
            }
            char buf[8];
            auto r = co_await x.server->read_some(asio::buffer(buf));
            EXPECT_TRUE(r.ec) << "the read went on";
            EXPECT_TRUE(x.presence->left());
            // The server reads the request whole, then the end: a clean one,
            // or a reset.
            std::string got;
            boost::system::error_code ec;
            for (;;) {
                char in[256];
                auto [e, n] = co_await x.server_peer.async_read_some(asio::buffer(in), kNoThrow);
                got.append(in, n);
                if (e) {
                    ec = e;
                    break;
                }
            }
            if (c.reset) {
                EXPECT_EQ(ec, asio::error::connection_reset);
            } else {
                EXPECT_EQ(ec, asio::error::eof);
                EXPECT_EQ(got, request);
            }
            x.presence->detach();
        }());
    }
}

}  // namespace
}  // namespace velder::proxy

