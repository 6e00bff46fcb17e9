#include "runtime/select.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "runtime/notify.hpp"
#include "runtime/queue.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task_set.hpp"
#include "runtime/time.hpp"

namespace asio = boost::asio;
using namespace velder::runtime;
using namespace std::chrono_literals;

namespace {

RuntimeOptions small() { return {.worker_threads = 4, .blocking_threads = 1}; }

asio::awaitable<int> value_after(std::chrono::milliseconds d, int v) {
    co_await sleep_for(d);
    co_return v;
}

// Waits for `go`, then gives `v`; notes a cancellation in `cancelled`.
// Signals `started` (when given) once it runs.
asio::awaitable<int> value_when(Notify* go, int v, std::atomic<bool>* cancelled, Notify* started = nullptr) {
    if (started) started->notify_one();
    try {
        co_await go->notified();
    } catch (...) {
        *cancelled = true;
        throw;
    }
    co_return v;
}

}  // namespace

// The heart of the final wait: one branch ending neither ends the others nor
// cancels them; the caller ends the select when it decides to, and only then
// are the remaining branches cancelled.
TEST(RuntimeSelect, FinishedBranchLeavesOthersRunningUntilCallerEnds) {
    Runtime rt(small());
    Notify go_b;
    std::atomic<bool> b_cancelled{false}, c_cancelled{false};
    Notify never_go;
    auto body = [&]() -> asio::awaitable<std::vector<std::pair<std::size_t, int>>> {
        Select<int> sel(co_await asio::this_coro::executor);
        const auto a = sel.add(value_after(1ms, 1));
        const auto b = sel.add(value_when(&go_b, 2, &b_cancelled));
        const auto c = sel.add(value_when(&never_go, 3, &c_cancelled));
        EXPECT_EQ((std::vector<std::size_t>{a, b, c}), (std::vector<std::size_t>{0, 1, 2}));

        std::vector<std::pair<std::size_t, int>> seen;
        auto ev = co_await sel.next();
        seen.emplace_back(ev->index, ev->value);  // a: not an ending outcome, keep waiting
        EXPECT_FALSE(sel.enabled(a));
        EXPECT_FALSE(b_cancelled);

        go_b.notify_one();
        ev = co_await sel.next();
        seen.emplace_back(ev->index, ev->value);  // b: decide to end here
        co_await sel.cancel_remaining();
        EXPECT_TRUE(c_cancelled) << "ending the select cancels what still runs";
        EXPECT_FALSE(co_await sel.next()) << "nothing is left switched on";
        co_return seen;
    };
    auto seen = block_on(rt, body());
    EXPECT_EQ(seen, (std::vector<std::pair<std::size_t, int>>{{0, 1}, {1, 2}}));
    EXPECT_FALSE(b_cancelled);
}

TEST(RuntimeSelect, DisabledBranchKeepsRunningAndIsNotReported) {
    Runtime rt(small());
    Notify go;
    std::atomic<bool> cancelled{false};
    auto [tx, rx] = make_queue<int>(1);
    auto reporter = [&go, &cancelled](QueueSender<int> out) -> asio::awaitable<int> {
        int v = co_await value_when(&go, 9, &cancelled);
        co_await out.send(v);  // proves it ran to the end
        co_return v;
    };
    auto body = [&]() -> asio::awaitable<void> {
        Select<int> sel(co_await asio::this_coro::executor);
        const auto r = sel.add(reporter(std::move(tx)));
        sel.disable(r);
        EXPECT_FALSE(co_await sel.next()) << "a select with every branch off is done";
        go.notify_one();
        EXPECT_EQ(co_await rx.recv(), 9);
    };
    block_on(rt, body());
    EXPECT_FALSE(cancelled);
}

// Ending the select stops waiting for a task, never the task itself.
TEST(RuntimeSelect, TaskBranchIsReleasedNotCancelled) {
    Runtime rt(small());
    Notify go;
    auto [tx, rx] = make_queue<int>(1);
    auto task = [&go](QueueSender<int> out) -> asio::awaitable<int> {
        co_await go.notified();
        co_await out.send(4);
        co_return 4;
    };
    auto body = [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        {
            Select<TaskResult<int>> sel(ex);
            sel.add(spawn(ex, task(std::move(tx))));
            const auto quick = sel.add(spawn(ex, value_after(1ms, 1)));
            auto ev = co_await sel.next();
            EXPECT_EQ(ev->index, quick);
            EXPECT_EQ(ev->value, TaskResult<int>(1));
            co_await sel.cancel_remaining();
        }
        go.notify_one();
        EXPECT_EQ(co_await rx.recv(), 4);
    };
    block_on(rt, body());
}

// Task failures arrive as values through the map, so the caller can tell a
// normal end (switch the branch off) from a failure (end the agent).
TEST(RuntimeSelect, TaskFailureMapsToCallerResult) {
    Runtime rt(small());
    auto fails = []() -> asio::awaitable<void> {
        co_await sleep_for(1ms);
        throw std::runtime_error("event reporting broke");
    };
    auto body = [&]() -> asio::awaitable<std::string> {
        auto ex = co_await asio::this_coro::executor;
        Select<std::string> sel(ex);
        sel.add(spawn(ex, fails()), [](TaskResult<void> r) { return r ? std::string("ok") : r.error().to_string(); });
        auto ev = co_await sel.next();
        co_return ev->value;
    };
    EXPECT_NE(block_on(rt, body()).find("panicked with message \"event reporting broke\""), std::string::npos);
}

TEST(RuntimeSelect, BranchExceptionIsRethrownByNext) {
    Runtime rt(small());
    auto throws = []() -> asio::awaitable<int> {
        co_await sleep_for(1ms);
        throw std::runtime_error("branch broke");
    };
    auto body = [&]() -> asio::awaitable<void> {
        Select<int> sel(co_await asio::this_coro::executor);
        sel.add(throws());
        sel.add(never<int>());
        co_await sel.next();
    };
    EXPECT_THROW(block_on(rt, body()), std::runtime_error);
}

// A task set as one branch (the listener set): its next finished task.
TEST(RuntimeSelect, TaskSetJoinsInFinishOrderAsOneBranch) {
    Runtime rt(small());
    std::atomic<bool> slow_cancelled{false};
    Notify never_go, slow_started;
    auto body = [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        TaskSet<int> set;
        const TaskId slow = set.spawn(ex, value_when(&never_go, 0, &slow_cancelled, &slow_started));
        const TaskId fast = set.spawn(ex, value_after(1ms, 7));
        EXPECT_NE(slow, fast);
        EXPECT_EQ(set.size(), 2u);

        Select<std::optional<JoinedTask<int>>> sel(ex);
        sel.add(set.join_next());
        auto ev = co_await sel.next();
        EXPECT_EQ((*ev->value).id, fast);
        EXPECT_EQ((*ev->value).result, TaskResult<int>(7));
        EXPECT_EQ(set.size(), 1u);

        co_await slow_started.notified();
        set.abort(slow);
        auto last = co_await set.join_next();
        EXPECT_TRUE(last && last->id == slow && last->result.error().is_cancelled());
        EXPECT_FALSE(co_await set.join_next()) << "an empty set has nothing to join";
    };
    block_on(rt, body());
    EXPECT_TRUE(slow_cancelled);
}

TEST(RuntimeSelect, DroppingTaskSetAbortsItsTasks) {
    Runtime rt(small());
    std::atomic<bool> cancelled{false};
    Notify never_go, started;
    auto body = [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        {
            TaskSet<int> set;
            set.spawn(ex, value_when(&never_go, 0, &cancelled, &started));
            co_await started.notified();
        }
        // The abort lands on the task's strand; wait for it through a sleep loop.
        for (int i = 0; i < 1000 && !cancelled; ++i) co_await sleep_for(1ms);
    };
    block_on(rt, body());
    EXPECT_TRUE(cancelled);
}
