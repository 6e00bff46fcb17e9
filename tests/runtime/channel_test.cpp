#include "runtime/broadcast.hpp"
#include "runtime/notify.hpp"
#include "runtime/queue.hpp"
#include "runtime/watch.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "runtime/runtime.hpp"
#include "runtime/time.hpp"

namespace asio = boost::asio;
using namespace velder::runtime;
using namespace std::chrono_literals;

namespace {

RuntimeOptions small() { return {.worker_threads = 4, .blocking_threads = 1}; }

using Kind = TrySendError<std::string>::Kind;
using Sent = tl::expected<std::size_t, int>;

}  // namespace

// A full queue makes send wait until the receiver makes room, and the waiting
// sender's value comes after what was already queued.
TEST(RuntimeQueue, BoundedCapacityHoldsSendersBack) {
    Runtime rt(small());
    auto [tx, rx] = make_queue<std::string>(2);
    auto sender = [](QueueSender<std::string> out) -> asio::awaitable<bool> {
        co_return (co_await out.send("c")).has_value();
    };
    auto body = [&]() -> asio::awaitable<std::vector<std::string>> {
        EXPECT_TRUE(tx.try_send("a").has_value());
        EXPECT_TRUE(tx.try_send("b").has_value());
        auto full = tx.try_send("x");
        EXPECT_TRUE(!full && full.error().kind == Kind::full && full.error().value == "x");

        auto h = spawn(co_await asio::this_coro::executor, sender(tx));
        co_await sleep_for(5ms);
        EXPECT_FALSE(h.is_finished()) << "send waits while the queue is full";

        std::vector<std::string> got;
        got.push_back(*co_await rx.recv());
        EXPECT_EQ(co_await h.join(), TaskResult<bool>(true));
        got.push_back(*co_await rx.recv());
        got.push_back(*co_await rx.recv());
        co_return got;
    };
    EXPECT_EQ(block_on(rt, body()), (std::vector<std::string>{"a", "b", "c"}));
}

// recv drains what is queued, then reports the end once every sender is gone,
// also waking a receiver that is already waiting.
TEST(RuntimeQueue, ClosesWhenEverySenderIsGone) {
    Runtime rt(small());
    auto body = [&]() -> asio::awaitable<void> {
        auto [tx, rx] = make_queue<int>(4);
        {
            auto tx2 = tx;
            EXPECT_TRUE(tx2.try_send(1).has_value());
            auto moved = std::move(tx);  // a moved-from sender does not count
        }
        EXPECT_EQ(co_await rx.recv(), 1);
        EXPECT_EQ(co_await rx.recv(), std::nullopt);
        EXPECT_EQ(rx.try_recv().error(), TryRecvError::disconnected);

        auto [tx3, rx3] = make_queue<int>(1);
        auto dropper = [](QueueSender<int> last) -> asio::awaitable<void> {
            co_await sleep_for(2ms);
            (void)last;  // the last sender goes with this task
        };
        spawn(co_await asio::this_coro::executor, dropper(std::move(tx3)));
        EXPECT_EQ(co_await rx3.recv(), std::nullopt);
    };
    block_on(rt, body());
}

// The sender side learns that the receiver is gone: a waiting send fails with
// its value back, later sends fail at once, and closed() completes.
TEST(RuntimeQueue, ReceiverGoneFailsSenders) {
    Runtime rt(small());
    auto body = [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto [tx, rx] = make_queue<std::string>(1);
        EXPECT_TRUE(tx.try_send("queued").has_value());
        auto waiting = [](QueueSender<std::string> out) -> asio::awaitable<std::string> {
            auto r = co_await out.send("blocked");
            co_return r ? std::string("sent") : r.error().value;
        };
        auto watcher = [](QueueSender<std::string> out) -> asio::awaitable<void> { co_await out.closed(); };
        auto h = spawn(ex, waiting(tx));
        auto c = spawn(ex, watcher(tx));
        co_await sleep_for(2ms);
        { auto gone = std::move(rx); }
        EXPECT_EQ(co_await h.join(), TaskResult<std::string>("blocked"));
        EXPECT_TRUE((co_await c.join()).has_value());
        EXPECT_TRUE(tx.is_closed());
        auto r = co_await tx.send("late");
        EXPECT_TRUE(!r && r.error().value == "late");
        EXPECT_EQ(tx.try_send("late").error().kind, Kind::closed);
    };
    block_on(rt, body());
}

TEST(RuntimeBroadcast, EveryReceiverGetsEveryValue) {
    Runtime rt(small());
    auto body = [&]() -> asio::awaitable<void> {
        auto [tx, rx1] = make_broadcast<int>(4);
        auto rx2 = tx.subscribe();
        EXPECT_EQ(tx.send(1), Sent(2));
        EXPECT_EQ(tx.send(2), Sent(2));
        auto late = tx.subscribe();  // sees only what is sent from now on
        EXPECT_EQ(tx.send(3), Sent(3));
        for (auto* rx : {&rx1, &rx2}) {
            for (int want : {1, 2, 3}) EXPECT_EQ(co_await rx->recv(), want);
        }
        EXPECT_EQ(co_await late.recv(), 3);
    };
    block_on(rt, body());
}

// A receiver that falls behind the capacity learns how much it missed and
// resumes at the oldest value kept; senders never wait for it.
TEST(RuntimeBroadcast, LaggingReceiverSkipsAhead) {
    Runtime rt(small());
    auto body = [&]() -> asio::awaitable<void> {
        auto [tx, rx] = make_broadcast<int>(2);
        for (int v = 1; v <= 5; ++v) EXPECT_TRUE(tx.send(v).has_value());
        auto r = co_await rx.recv();
        EXPECT_TRUE(!r && r.error().kind == BroadcastRecvError::Kind::lagged && r.error().missed == 3);
        EXPECT_EQ(co_await rx.recv(), 4);
        EXPECT_EQ(co_await rx.recv(), 5);
    };
    block_on(rt, body());
}

// Registration semantics: with the only sender gone, a receiver that has seen
// everything is told the channel closed; one with a pending value gets it first.
TEST(RuntimeBroadcast, ClosesWhenSendersGone) {
    Runtime rt(small());
    auto body = [&]() -> asio::awaitable<void> {
        auto [tx, waiting] = make_broadcast<int>(1);
        auto unread = tx.subscribe();
        auto wait_one = [](BroadcastReceiver<int> r) -> asio::awaitable<bool> {
            auto v = co_await r.recv();
            co_return !v && v.error().kind == BroadcastRecvError::Kind::closed;
        };
        auto h = spawn(co_await asio::this_coro::executor, wait_one(std::move(waiting)));
        co_await sleep_for(2ms);
        { auto gone = std::move(tx); }
        EXPECT_EQ(co_await h.join(), TaskResult<bool>(true));
        auto r = co_await unread.recv();
        EXPECT_TRUE(!r && r.error().kind == BroadcastRecvError::Kind::closed);

        auto [tx2, rx2] = make_broadcast<int>(1);
        EXPECT_TRUE(tx2.send(1).has_value());
        { auto gone = std::move(tx2); }
        EXPECT_EQ(co_await rx2.recv(), 1) << "a value sent before the close is still delivered";
        EXPECT_FALSE((co_await rx2.recv()).has_value());
    };
    block_on(rt, body());
}

TEST(RuntimeBroadcast, SendWithoutReceiversGivesValueBack) {
    auto [tx, rx] = make_broadcast<int>(1);
    { auto gone = std::move(rx); }
    EXPECT_EQ(tx.send(8), Sent(tl::unexpected(8)));
}

TEST(RuntimeWatch, ChangedBorrowAndClose) {
    Runtime rt(small());
    auto body = [&]() -> asio::awaitable<void> {
        auto [tx, rx] = make_watch<int>(0);
        EXPECT_FALSE(rx.has_changed());
        tx.send(1);
        tx.send(2);
        EXPECT_TRUE(co_await rx.changed()) << "one wake-up for the latest value";
        EXPECT_EQ(rx.borrow(), 2);
        EXPECT_FALSE(rx.has_changed());

        auto sub = tx.subscribe();
        EXPECT_FALSE(sub.has_changed()) << "a new receiver has seen the current value";
        tx.send(2);
        EXPECT_TRUE(sub.has_changed()) << "an equal value still counts as a change";

        auto waiter = [](WatchReceiver<int> r) -> asio::awaitable<int> {
            co_await r.changed();
            co_return r.borrow();
        };
        auto h = spawn(co_await asio::this_coro::executor, waiter(tx.subscribe()));
        co_await sleep_for(2ms);
        tx.send(3);
        EXPECT_EQ(co_await h.join(), TaskResult<int>(3));

        { auto gone = std::move(tx); }
        EXPECT_TRUE(co_await sub.changed()) << "the unseen value comes before the close";
        EXPECT_FALSE(co_await sub.changed());
        EXPECT_EQ(sub.borrow(), 3) << "the last value stays readable";
    };
    block_on(rt, body());
}

TEST(RuntimeWatch, SendReportsWhenNoReceiverIsLeft) {
    auto [tx, rx] = make_watch<int>(0);
    EXPECT_TRUE(tx.send(1));
    { auto gone = std::move(rx); }
    EXPECT_FALSE(tx.send(2));
    EXPECT_EQ(tx.borrow(), 2);
}

// The quiet waits a race cancels at every turn: cancelled, each ends with its
// own "nothing" instead of an exception, and loses nothing (a signal or a
// value that comes later is there for the next wait); not cancelled, each
// gives what the plain wait gives.
TEST(RuntimeQuietWaits, CancelledEndsWithoutAnExceptionAndLosesNothing) {
    Runtime rt(small());
    auto body = [&]() -> asio::awaitable<void> {
        Notify n;
        auto lost = co_await until(n.notified_quietly(), sleep_for(5ms));
        EXPECT_EQ(lost, std::optional<bool>(false)) << "cancelled: false, not thrown";
        n.notify_one();
        EXPECT_TRUE(co_await n.notified_quietly()) << "the signal after the cancelled wait is kept";

        auto [tx, rx] = make_queue<int>(4);
        auto nothing = co_await until(rx.recv_quietly(), sleep_for(5ms));
        EXPECT_EQ(nothing, std::optional<std::optional<std::optional<int>>>(std::optional<std::optional<int>>()))
            << "cancelled: the outer optional is empty";
        EXPECT_TRUE(tx.try_send(7).has_value());
        auto seven = co_await rx.recv_quietly();
        EXPECT_EQ(seven, std::optional<std::optional<int>>(std::optional<int>(7)));
        { auto gone = std::move(tx); }
        auto closed = co_await rx.recv_quietly();
        EXPECT_EQ(closed, std::optional<std::optional<int>>(std::optional<int>()))
            << "every sender gone: an empty inner optional, as recv() gives";

        auto cut = co_await until(sleep_for_quietly(1h), sleep_for(5ms));
        EXPECT_EQ(cut, std::optional<bool>(false));
        EXPECT_TRUE(co_await sleep_for_quietly(1ms));
    };
    block_on(rt, body());
}
