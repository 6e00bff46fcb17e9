// Reads and writes of a server connection within their limits, over real
// loopback sockets on the multi-threaded runtime.
#include "proxy/protocols/http/timed_stream.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "runtime/runtime.hpp"

namespace velder::proxy {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

struct Connected {
    net::BoxedStream timed;  // ours, under the limits
    tcp::socket peer;        // the server: silent, never reads
};

asio::awaitable<Connected> connect(std::chrono::steady_clock::duration read_limit,
                                   std::chrono::steady_clock::duration write_limit) {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket client(ex);
    co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
    tcp::socket server = co_await acceptor.async_accept(asio::use_awaitable);
    co_return Connected{timed_stream(net::box_tcp_stream(std::move(client)), read_limit, write_limit),
                        std::move(server)};
}

// A late read or write fails with timed_out, and so does everything after it
// on the stream, while the other direction's longer limit would not have
// ended anything.
TEST(TimedStream, LateOperationTimesOutAndTheStreamStaysUnusable) {
    struct Case {
        const char* name;
        bool late_write;
    };
    for (const Case& c : {Case{"read from a silent server", false}, Case{"write to a server that never reads", true}}) {
        SCOPED_TRACE(c.name);
        runtime::Runtime rt{{.worker_threads = 2, .blocking_threads = 1}};
        runtime::block_on(rt, [&]() -> asio::awaitable<void> {
            auto conn = co_await connect(c.late_write ? 1h : 50ms, c.late_write ? 50ms : 1h);
            char buf[64];
            net::IoResult late;
            if (c.late_write) {
                // More than the socket buffers take while nobody reads.
                const std::vector<char> big(64 * 1024 * 1024, 'x');
                late = co_await conn.timed->write_all(asio::buffer(big));
            } else {
                late = co_await conn.timed->read_some(asio::buffer(buf));
            }
            EXPECT_EQ(late.ec, asio::error::timed_out);
            // What a write reported is what the stream counts written: a
            // write that timed out reported nothing.
            EXPECT_EQ(dynamic_cast<const WriteTally&>(*conn.timed).bytes_written(), 0u);
            // Bytes arriving now are not read any more (the peer's write may fail: ours is closed).
            co_await asio::async_write(conn.peer, asio::buffer(std::string("late")),
                                       asio::as_tuple(asio::use_awaitable));
            auto read = co_await conn.timed->read_some(asio::buffer(buf));
            EXPECT_EQ(read.ec, asio::error::timed_out);
            EXPECT_EQ(conn.timed->try_read_some(asio::buffer(buf)).ec, asio::error::timed_out);
            auto write = co_await conn.timed->write_all(asio::buffer(buf, 1));
            EXPECT_EQ(write.ec, asio::error::timed_out);
        }());
    }
}

// Operations that finish in time pass their results through, however long
// the stream lives in total; dropping it with its watchdog still waiting
// leaves nothing behind (the sanitizers would see a late touch).
TEST(TimedStream, OperationsInTimePassThrough) {
    runtime::Runtime rt{{.worker_threads = 2, .blocking_threads = 1}};
    runtime::block_on(rt, [&]() -> asio::awaitable<void> {
        auto conn = co_await connect(1h, 1h);
        char buf[16];
        for (int i = 0; i < 3; ++i) {
            auto w = co_await conn.timed->write_all(asio::buffer(std::string("ping")));
            EXPECT_FALSE(w.ec);
            EXPECT_EQ(w.bytes, 4u);
            co_await asio::async_read(conn.peer, asio::buffer(buf, 4), asio::use_awaitable);
            co_await asio::async_write(conn.peer, asio::buffer(std::string("pong")), asio::use_awaitable);
            std::string got;
            while (got.size() < 4) {
                auto r = co_await conn.timed->read_some(asio::buffer(buf));
                EXPECT_FALSE(r.ec) << r.ec.message();
                if (r.ec) break;
                got.append(buf, r.bytes);
            }
            EXPECT_EQ(got, "pong");
        }
        EXPECT_EQ(dynamic_cast<const WriteTally&>(*conn.timed).bytes_written(), 12u);
        conn.peer.close();
        auto end = co_await conn.timed->read_some(asio::buffer(buf));
        EXPECT_EQ(end.ec, asio::error::eof) << "the stream's own errors are passed through";
        conn.timed.reset();
    }());
}

// A held read (the response to a request still being sent) waits past its
// limit; once released it has its whole limit from then on, and a silent
// server then fails it as any other read.
TEST(TimedStream, AHeldReadWaitsUntilReleasedThenHasItsWholeLimit) {
    runtime::Runtime rt{{.worker_threads = 2, .blocking_threads = 1}};
    runtime::block_on(rt, [&]() -> asio::awaitable<void> {
        auto conn = co_await connect(100ms, 1h);
        auto* hold = dynamic_cast<ReadHold*>(conn.timed.get());
        EXPECT_NE(hold, nullptr);
        if (hold == nullptr) co_return;
        // Both on one strand, as the exchange runs them.
        auto strand = asio::make_strand(co_await asio::this_coro::executor);
        const auto start = std::chrono::steady_clock::now();
        auto read = [&]() -> asio::awaitable<net::IoResult> {
            hold->hold_reads(true);
            char buf[16];
            co_return co_await conn.timed->read_some(asio::buffer(buf));
        };
        auto release = [&]() -> asio::awaitable<std::chrono::steady_clock::duration> {
            asio::steady_timer timer(co_await asio::this_coro::executor, 400ms);
            co_await timer.async_wait(asio::use_awaitable);
            const auto releasing = std::chrono::steady_clock::now() - start;
            hold->hold_reads(false);
            co_return releasing;
        };
        auto [order, read_error, result, release_error, released_at] =
            co_await asio::experimental::make_parallel_group(asio::co_spawn(strand, read(), asio::deferred),
                                                             asio::co_spawn(strand, release(), asio::deferred))
                .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
        EXPECT_EQ(order[0], 1u) << "the held read outlasted its limit";
        EXPECT_EQ(result.ec, asio::error::timed_out);
        EXPECT_GE(std::chrono::steady_clock::now() - start, released_at + 100ms);
    }());
}

}  // namespace
}  // namespace velder::proxy
