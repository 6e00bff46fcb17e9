#include "runtime/task.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include <boost/asio/this_coro.hpp>

#include "runtime/notify.hpp"
#include "runtime/queue.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"

namespace asio = boost::asio;
using namespace velder::runtime;
using namespace std::chrono_literals;

namespace {

RuntimeOptions small() { return {.worker_threads = 4, .blocking_threads = 2}; }

asio::awaitable<int> value_after(std::chrono::milliseconds d, int v) {
    co_await sleep_for(d);
    co_return v;
}

asio::awaitable<int> throws_after_sleep() {
    co_await sleep_for(1ms);
    throw std::runtime_error("boom");
}

asio::awaitable<int> throws_non_std() {
    co_await sleep_for(1ms);
    throw 7;
}

// Records whether its pending timer was aborted by the task's cancellation.
asio::awaitable<int> sleeps_long(Notify* started, std::atomic<bool>* aborted) {
    started->notify_one();
    try {
        co_await sleep_for(1h);
    } catch (const boost::system::system_error& e) {
        if (e.code() == asio::error::operation_aborted) *aborted = true;
        throw;
    }
    co_return 0;
}

}  // namespace

TEST(RuntimeTask, OutcomesCompletedFailedCancelled) {
    Runtime rt(small());
    std::atomic<bool> aborted{false};
    Notify started;
    auto body = [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;

        auto ok = spawn(ex, value_after(1ms, 42));
        auto r = co_await ok.join();
        EXPECT_EQ(r, TaskResult<int>(42));

        auto failed = spawn(ex, throws_after_sleep());
        r = co_await failed.join();
        EXPECT_TRUE(!r && r.error().is_failed());
        EXPECT_EQ(r.error().message, "boom");
        EXPECT_EQ(r.error().to_string(), "task " + std::to_string(failed.id()) + " panicked with message \"boom\"");

        r = co_await spawn(ex, throws_non_std()).join();
        EXPECT_EQ(r.error().message, "unknown exception");

        auto slow = spawn(ex, sleeps_long(&started, &aborted));
        co_await started.notified();
        slow.abort();
        r = co_await slow.join();  // hangs for an hour if abort did not reach the timer
        EXPECT_TRUE(!r && r.error().is_cancelled());
        EXPECT_EQ(r.error().to_string(), "task " + std::to_string(slow.id()) + " was cancelled");
    };
    block_on(rt, body());
    EXPECT_TRUE(aborted);
}

TEST(RuntimeTask, AbortBeforeStartNeverRunsTheBody) {
    Runtime rt({.worker_threads = 1, .blocking_threads = 1});  // the task cannot start before the body waits
    std::atomic<bool> ran{false};
    auto task = [&]() -> asio::awaitable<void> {
        ran = true;
        co_return;
    };
    auto body = [&]() -> asio::awaitable<TaskResult<void>> {
        auto h = spawn(co_await asio::this_coro::executor, task());
        h.abort();
        co_return co_await h.join();
    };
    auto r = block_on(rt, body());
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is_cancelled());
    EXPECT_FALSE(ran);
}

TEST(RuntimeTask, DroppedHandleDetachesTheTask) {
    Runtime rt(small());
    Notify go;
    auto [tx, rx] = make_queue<int>(1);
    auto task = [&go](QueueSender<int> out) -> asio::awaitable<void> {
        co_await go.notified();
        co_await out.send(5);
    };
    auto body = [&]() -> asio::awaitable<std::optional<int>> {
        spawn(co_await asio::this_coro::executor, task(std::move(tx)));  // handle dropped at once
        go.notify_one();
        co_return co_await rx.recv();
    };
    EXPECT_EQ(block_on(rt, body()), 5);
}

TEST(RuntimeTask, IdsAreUniqueAndIncreasing) {
    Runtime rt(small());
    auto body = [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto a = spawn(ex, value_after(0ms, 1));
        auto b = spawn(ex, value_after(0ms, 2));
        EXPECT_GT(a.id(), 0u);
        EXPECT_LT(a.id(), b.id());
        co_await a.join();
        co_await b.join();
    };
    block_on(rt, body());
}

// The id must follow the coroutine across threads and across both kinds of
// resumption: the kit's own wake-ups and Asio's completions (a timer).
TEST(RuntimeTask, IdVisibleOnEveryResumptionOnAnyThread) {
    asio::io_context io;
    Notify wake;
    std::optional<TaskId> at_start, after_wake, after_timer;
    std::thread::id first_thread, later_thread;
    auto task = [&]() -> asio::awaitable<void> {
        at_start = current_task_id();
        first_thread = std::this_thread::get_id();
        co_await wake.notified();
        after_wake = current_task_id();
        later_thread = std::this_thread::get_id();
        co_await sleep_for(1ms);
        after_timer = current_task_id();
    };
    auto h = spawn(io.get_executor(), task());
    io.poll();  // runs the task on this thread until it waits
    ASSERT_TRUE(at_start.has_value());
    EXPECT_FALSE(current_task_id().has_value()) << "the id leaked out of the task";

    wake.notify_one();
    std::thread other([&] { io.run(); });
    other.join();

    EXPECT_EQ(at_start, h.id());
    EXPECT_EQ(after_wake, h.id());
    EXPECT_EQ(after_timer, h.id());
    EXPECT_NE(first_thread, later_thread);
}

TEST(RuntimeTask, NoIdOutsideTasks) {
    Runtime rt(small());
    std::optional<TaskId> in_body{123}, in_plain_handler{123};
    auto body = [&]() -> asio::awaitable<void> {
        in_body = current_task_id();
        co_await sleep_for(1ms);
        co_return;
    };
    block_on(rt, body());
    std::promise<void> done;
    asio::post(rt.executor(), [&] {
        in_plain_handler = current_task_id();
        done.set_value();
    });
    done.get_future().get();
    EXPECT_FALSE(in_body.has_value());
    EXPECT_FALSE(in_plain_handler.has_value());
}

TEST(RuntimeTask, FreshStrandIsNotNestedInTheTaskThatMadeIt) {
    Runtime rt(small());
    std::optional<TaskId> task_id, on_strand{123};
    std::promise<void> done;
    auto body = [&]() -> asio::awaitable<void> {
        task_id = current_task_id();
        auto strand = fresh_strand(co_await asio::this_coro::executor);
        // Runs under no task id: the strand sits on the io_context itself,
        // not inside the spawning task's strand.
        asio::post(strand, [&] {
            on_strand = current_task_id();
            done.set_value();
        });
        co_return;
    };
    auto task = rt.spawn(body());
    done.get_future().get();
    EXPECT_TRUE(task_id.has_value());
    EXPECT_FALSE(on_strand.has_value());
    EXPECT_TRUE(block_on(rt, task.join()).has_value());
}

// A task started on its spawner's strand has its own id and its own
// cancellation, and it runs (after every resumption) on that one strand.
TEST(RuntimeTask, TaskOnTheSpawnersStrandKeepsItsOwnIdAndCancellation) {
    Runtime rt(small());
    using Strand = asio::strand<asio::io_context::executor_type>;
    auto strand_of = [](const asio::any_io_executor& ex) -> std::optional<Strand> {
        if (const auto* t = ex.target<TaskExecutor<Strand>>()) return t->inner();
        return std::nullopt;
    };
    std::optional<TaskId> parent_id, child_id, after_sleep_id;
    std::optional<Strand> parent_strand, child_strand;
    std::optional<TaskExecutor<Strand>> parent_executor;
    bool on_strand_after_sleep = false;
    std::atomic<bool> aborted{false};
    Notify started;
    auto child = [&]() -> asio::awaitable<int> {
        child_id = current_task_id();
        child_strand = strand_of(co_await asio::this_coro::executor);
        co_await sleep_for(1ms);
        after_sleep_id = current_task_id();
        // A worker's tasks run through their serial, not the strand itself.
        on_strand_after_sleep = parent_executor && parent_executor->running_in_this_thread();
        co_return 7;
    };
    auto body = [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        parent_id = current_task_id();
        parent_strand = strand_of(ex);
        if (const auto* t = ex.target<TaskExecutor<Strand>>()) parent_executor = *t;
        auto done = spawn_on_strand_of(ex, child());
        auto result = co_await done.join();
        EXPECT_EQ(result, TaskResult<int>(7));
        EXPECT_EQ(child_id, done.id());
        auto long_one = spawn_on_strand_of(ex, sleeps_long(&started, &aborted));
        co_await started.notified();
        long_one.abort();
        auto cancelled = co_await long_one.join();
        EXPECT_TRUE(!cancelled && cancelled.error().is_cancelled());
    };
    block_on(rt, rt.spawn(body()).join());
    ASSERT_TRUE(parent_strand.has_value());
    EXPECT_EQ(child_strand, parent_strand);
    EXPECT_TRUE(on_strand_after_sleep);
    EXPECT_NE(child_id, parent_id);
    EXPECT_EQ(after_sleep_id, child_id);
    EXPECT_TRUE(aborted);
}

TEST(RuntimeTask, SpawnBlockingGivesValueOrFailure) {
    Runtime rt(small());
    auto body = [&]() -> asio::awaitable<void> {
        auto ok = co_await spawn_blocking([] { return current_task_id().has_value() ? 1 : 0; });
        EXPECT_EQ(ok, TaskResult<int>(1)) << "a blocking job runs under a task id of its own";

        auto bad = co_await spawn_blocking([]() -> int { throw std::runtime_error("disk gone"); });
        EXPECT_TRUE(!bad && bad.error().message == "disk gone");
    };
    block_on(rt, body());
}

TEST(RuntimeTask, BlockOnRethrows) {
    Runtime rt(small());
    EXPECT_THROW(block_on(rt, throws_after_sleep()), std::runtime_error);
}

// Tasks still waiting when the runtime goes are dropped, also when what they
// wait on outlives the runtime (a process-wide channel) and when a task holds
// the very channel it waits on: no crash at a later send, and no leak of the
// suspended coroutine (the sanitizer build checks that).
TEST(RuntimeTask, ShutdownDropsWaitingTasks) {
    auto [tx, rx] = make_queue<int>(1);
    {
        Runtime rt(small());
        auto waiter = [](QueueReceiver<int> r) -> asio::awaitable<void> { co_await r.recv(); };
        spawn(rt.executor(), waiter(std::move(rx)));
        spawn(rt.executor(), value_after(1h, 0));
        block_on(rt, sleep_for(5ms));
        EXPECT_FALSE(tx.is_closed());
    }
    EXPECT_TRUE(tx.is_closed()) << "the dropped task released its receiver";
    EXPECT_FALSE(tx.try_send(1).has_value());
}
