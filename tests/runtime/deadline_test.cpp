#include "runtime/deadline.hpp"

#include <gtest/gtest.h>

#include <array>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "runtime/runtime.hpp"
#include "runtime/task.hpp"

namespace asio = boost::asio;
using namespace velder::runtime;
using namespace std::chrono_literals;
using Socket = asio::local::stream_protocol::socket;
using Slot = Deadline::Slot;

namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

struct Pair {
    explicit Pair(asio::io_context& io) : ours(io), peer(io) { asio::local::connect_pair(ours, peer); }
    Socket ours;
    Socket peer;
};

// One read under the deadline, as a timed stream does it.
asio::awaitable<std::pair<boost::system::error_code, bool>> timed_read(Deadline& deadline, Socket& socket,
                                                                       Clock::duration limit) {
    std::array<char, 16> buf{};
    const auto ex = co_await asio::this_coro::executor;
    if (!deadline.arm(Slot::read, ex, limit)) co_return std::pair{asio::error::timed_out, true};
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), kNoThrow);
    (void)n;
    const bool expired = deadline.disarm(Slot::read);
    co_return std::pair{ec, expired};
}

template <class F>
void run(asio::io_context& io, F body) {
    bool done = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        co_await body();
        done = true;
    }, asio::detached);
    io.run();
    ASSERT_TRUE(done);
}

}  // namespace

// A read the peer never answers ends when the watchdog closes the socket;
// the deadline then stays expired and the action ran once.
TEST(RuntimeDeadline, SilentPeerTimesOutAndStaysExpired) {
    asio::io_context io;
    Pair p(io);
    int closes = 0;
    Deadline deadline([&] {
        ++closes;
        p.ours.close();
    });
    run(io, [&]() -> asio::awaitable<void> {
        auto [ec, expired] = co_await timed_read(deadline, p.ours, 50ms);
        EXPECT_EQ(ec, asio::error::operation_aborted);
        EXPECT_TRUE(expired);
        EXPECT_TRUE(deadline.expired());
        auto ex = co_await asio::this_coro::executor;
        EXPECT_FALSE(deadline.arm(Slot::write, ex, 1h)) << "an expired deadline arms nothing";
    });
    EXPECT_EQ(closes, 1);
}

// A read that completes in time leaves the watchdog's wait running; the next
// read's own due time is checked when that wait wakes, so a silent peer on
// the second read still times out (the lazy re-wait), and nothing expired
// for the first.
TEST(RuntimeDeadline, ReadInTimeThenSilentPeerOnTheNextRead) {
    asio::io_context io;
    Pair p(io);
    Deadline deadline([&] { p.ours.close(); });
    run(io, [&]() -> asio::awaitable<void> {
        co_await asio::async_write(p.peer, asio::buffer("x", 1), asio::use_awaitable);
        auto first = co_await timed_read(deadline, p.ours, 50ms);
        EXPECT_FALSE(first.first);
        EXPECT_FALSE(first.second);
        EXPECT_FALSE(deadline.expired());
        auto second = co_await timed_read(deadline, p.ours, 50ms);
        EXPECT_EQ(second.first, asio::error::operation_aborted);
        EXPECT_TRUE(second.second);
    });
}

// A limit shorter than the pending wait, armed from another strand, moves
// the wait: the read ends after its own limit, not the earlier hour.
// io.run() returning shows the hour-long wait was cancelled, not left behind.
TEST(RuntimeDeadline, ShorterLimitFromAnotherStrandMovesTheWait) {
    asio::io_context io;
    Pair p(io);
    Deadline deadline([&] { p.ours.close(); });
    bool timed_out = false;
    asio::co_spawn(asio::make_strand(io), [&]() -> asio::awaitable<void> {
        const auto ex = co_await asio::this_coro::executor;
        EXPECT_TRUE(deadline.arm(Slot::write, ex, 1h));
        EXPECT_FALSE(deadline.disarm(Slot::write));
        asio::co_spawn(asio::make_strand(io), [&]() -> asio::awaitable<void> {
            auto [ec, expired] = co_await timed_read(deadline, p.ours, 50ms);
            timed_out = ec == asio::error::operation_aborted && expired;
        }, asio::detached);
    }, asio::detached);
    io.run();
    EXPECT_TRUE(timed_out);
}

// On a runtime worker the watchdog's wait stays with the task that started
// it when another task of that worker arms (a pooled connection serves a
// different task at every request), and that task's operation still ends
// when its own limit passes.
TEST(RuntimeDeadline, AnotherTaskOnTheSameWorkerIsWatchedByTheWaitInPlace) {
    Runtime rt({.worker_threads = 1, .blocking_threads = 1});
    Pair p(rt.io_context());
    Deadline deadline([&] { p.ours.close(); });
    auto first = [&]() -> asio::awaitable<void> {
        const auto ex = co_await asio::this_coro::executor;
        EXPECT_TRUE(deadline.arm(Slot::write, ex, 50ms));
        EXPECT_FALSE(deadline.disarm(Slot::write));
    };
    auto body = [&]() -> asio::awaitable<std::pair<boost::system::error_code, bool>> {
        const auto ex = co_await asio::this_coro::executor;
        auto armed = spawn(ex, first());
        (void)co_await armed.join();
        auto reading = spawn(ex, timed_read(deadline, p.ours, 100ms));
        auto read = co_await reading.join();
        co_return read ? *read : std::pair{boost::system::error_code{}, false};
    };
    const auto [ec, expired] = block_on(rt, body());
    EXPECT_EQ(ec, asio::error::operation_aborted);
    EXPECT_TRUE(expired);
}

// Destroyed with its watchdog waiting an hour: the wait is cancelled (run()
// returns) and the action, which would touch the freed socket, never runs.
TEST(RuntimeDeadline, DestroyedWithTheWatchdogPending) {
    asio::io_context io;
    bool ran = false;
    run(io, [&]() -> asio::awaitable<void> {
        auto p = std::make_unique<Pair>(io);
        auto deadline = std::make_unique<Deadline>([&ran, &p] {
            ran = true;
            p->ours.close();
        });
        const auto ex = co_await asio::this_coro::executor;
        EXPECT_TRUE(deadline->arm(Slot::read, ex, 1h));
        deadline.reset();
        p.reset();
    });
    EXPECT_FALSE(ran);
}

// Limits beyond the clock's range never end and start no wait.
TEST(RuntimeDeadline, UnboundedLimitStartsNoWait) {
    asio::io_context io;
    Deadline deadline([] { FAIL() << "no expiry without a limit"; });
    run(io, [&]() -> asio::awaitable<void> {
        const auto ex = co_await asio::this_coro::executor;
        EXPECT_TRUE(deadline.arm(Slot::read, ex, Clock::duration::max()));
    });
    // run() returned with the operation still armed: no wait was pending.
    EXPECT_FALSE(deadline.disarm(Slot::read));
}
