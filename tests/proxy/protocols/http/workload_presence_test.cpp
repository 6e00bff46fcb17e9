// A workload that leaves while a read of its server's connection waits ends
// that read and the server's connection; a server that answers at once never
// has the workload watched; what the workload sent meanwhile stays unread.
// Real loopback sockets on the multi-threaded runtime.
#include "proxy/protocols/http/workload_presence.hpp"

#include <gtest/gtest.h>

#include <atomic>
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

// A server connection (timed, as forwarding opens it) and a workload
// connection, its requests' reads made on the workload's behalf.
struct Exchange {
    net::BoxedStream server;   // ours, towards the server
    tcp::socket server_peer;   // the server
    net::BoxedStream workload;  // ours, from the workload
    tcp::socket workload_peer;  // the workload
    std::shared_ptr<WorkloadPresence> presence;
    std::shared_ptr<std::atomic<int>> watched = std::make_shared<std::atomic<int>>(0);
};

asio::awaitable<Exchange> exchange() {
    auto s = co_await socket_pair();
    auto w = co_await socket_pair();
    Exchange x{timed_stream(net::box_tcp_stream(std::move(s.ours)), 1h, 1h), std::move(s.theirs),
               net::box_tcp_stream(std::move(w.ours)), std::move(w.theirs), nullptr};
    x.presence = std::make_shared<WorkloadPresence>([stream = x.workload.get(), watched = x.watched] {
        ++*watched;
        return stream->wait_peer_end();
    });
    dynamic_cast<WaitWatching&>(*x.server).serve_workload(x.presence.get());
    co_return x;
}

// Reads answered at once (well within a tick) never watch the workload.
TEST(WorkloadPresence, PromptAnswersAreNotWatchedASlowOneIs) {
    runtime::Runtime rt{{.worker_threads = 2, .blocking_threads = 1}};
    runtime::block_on(rt, [&]() -> asio::awaitable<void> {
        auto x = co_await exchange();
        char buf[8];
        const auto until = std::chrono::steady_clock::now() + 1500ms;
        int reads = 0;
        while (std::chrono::steady_clock::now() < until) {
            co_await asio::async_write(x.server_peer, asio::buffer("a", 1), asio::use_awaitable);
            auto r = co_await x.server->read_some(asio::buffer(buf));
            EXPECT_FALSE(r.ec);
            ++reads;
        }
        EXPECT_GT(reads, 100);
        EXPECT_EQ(x.watched->load(), 0) << "a prompt answer armed the watch";
        EXPECT_FALSE(x.presence->left());

        // A read that waits a second is watched; the workload stays, the
        // answer comes.
        asio::steady_timer answer(co_await asio::this_coro::executor, 1s);
        answer.async_wait([&](const boost::system::error_code&) {
            asio::write(x.server_peer, asio::buffer("b", 1));
        });
        auto r = co_await x.server->read_some(asio::buffer(buf));
        EXPECT_FALSE(r.ec);
        EXPECT_EQ(x.watched->load(), 1);
        EXPECT_FALSE(x.presence->left());
        x.presence->detach();
    }());
}

// The workload's end (FIN, half-closed or closed) or reset while the read
// waits: the read fails at once, the server sees its connection end, and
// what the workload had sent before its end is still there for its reader.
// Bytes alone (a pipelined request) are no leave.
TEST(WorkloadPresence, AWorkloadThatLeavesEndsTheWaitBytesDoNot) {
    struct Case {
        const char* name;
        bool half_close;
        bool reset;
    };
    for (const Case& c : {Case{"FIN after a pipelined request", true, false}, Case{"reset", false, true}}) {
        SCOPED_TRACE(c.name);
        runtime::Runtime rt{{.worker_threads = 2, .blocking_threads = 1}};
        runtime::block_on(rt, [&]() -> asio::awaitable<void> {
            auto x = co_await exchange();
            const std::string pipelined = "GET /next HTTP/1.1\r\nHost: h\r\n\r\n";
            asio::steady_timer leave(co_await asio::this_coro::executor, 1s);
            std::chrono::steady_clock::time_point left_at;
            leave.async_wait([&](const boost::system::error_code&) {
                asio::write(x.workload_peer, asio::buffer(pipelined));
                left_at = std::chrono::steady_clock::now();
                boost::system::error_code ignored;
                if (c.reset) {
                    x.workload_peer.set_option(asio::socket_base::linger(true, 0), ignored);
                    x.workload_peer.close(ignored);
                } else {
                    x.workload_peer.shutdown(tcp::socket::shutdown_send, ignored);
                }
            });
            char buf[8];
            auto r = co_await x.server->read_some(asio::buffer(buf));
            const auto noticed = std::chrono::steady_clock::now() - left_at;
            EXPECT_TRUE(r.ec) << "the read went on";
            EXPECT_LT(noticed, 2s);
            EXPECT_TRUE(x.presence->left());
            // The server's connection ended.
            auto [ec, n] = co_await x.server_peer.async_read_some(asio::buffer(buf), kNoThrow);
            EXPECT_TRUE(ec) << n;
            if (!c.reset) {
                // Nothing of the workload's was taken.
                std::string got(pipelined.size(), '\0');
                auto io = co_await x.workload->read_some(asio::buffer(got));
                EXPECT_FALSE(io.ec);
                got.resize(io.bytes);
                EXPECT_EQ(got, pipelined);
            }
            x.presence->detach();
        }());
    }
}

// Bytes a workload sends while the read waits (a pipelined request) leave
// the wait alone: the server's answer comes and is read.
TEST(WorkloadPresence, APipelinedRequestIsNoLeave) {
    runtime::Runtime rt{{.worker_threads = 2, .blocking_threads = 1}};
    runtime::block_on(rt, [&]() -> asio::awaitable<void> {
        auto x = co_await exchange();
        const std::string pipelined = "GET /next HTTP/1.1\r\nHost: h\r\n\r\n";
        asio::steady_timer send(co_await asio::this_coro::executor, 800ms);
        send.async_wait([&](const boost::system::error_code&) { asio::write(x.workload_peer, asio::buffer(pipelined)); });
        asio::steady_timer answer(co_await asio::this_coro::executor, 2s);
        answer.async_wait([&](const boost::system::error_code&) { asio::write(x.server_peer, asio::buffer("b", 1)); });
        char buf[8];
        auto r = co_await x.server->read_some(asio::buffer(buf));
        EXPECT_FALSE(r.ec);
        EXPECT_EQ(r.bytes, 1u);
        EXPECT_EQ(x.watched->load(), 1);
        EXPECT_FALSE(x.presence->left());
        std::string got(pipelined.size(), '\0');
        auto io = co_await x.workload->read_some(asio::buffer(got));
        got.resize(io.bytes);
        EXPECT_EQ(got, pipelined);
        x.presence->detach();
    }());
}

}  // namespace
}  // namespace velder::proxy
