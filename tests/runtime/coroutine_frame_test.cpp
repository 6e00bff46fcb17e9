// Coroutine frames of tasks that move between worker threads. This file is
// built with optimisation (tests/CMakeLists.txt): an optimised coroutine
// body may look a thread-local up once and use the answer again after it
// resumed on another worker. Asio's per-thread cache of coroutine frames is
// found that way, so a frame could come from the cache of a worker that was
// using that cache at the same moment, and two coroutines got one block. The
// sanitizers report the first such use.
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <vector>

#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"

namespace asio = boost::asio;
using namespace velder::runtime;
using namespace std::chrono_literals;

namespace {

// Suspends now and then, so the caller resumes on whichever worker is free.
asio::awaitable<int> hop(int i) {
    if (i % 3 == 0) {
        auto ex = co_await asio::this_coro::executor;
        co_await asio::post(ex, asio::use_awaitable);
    }
    co_return i;
}

// A loop that makes a new callee frame after every resumption, as a read
// loop around with_timeout does.
asio::awaitable<int> timed_hops(int n) {
    int sum = 0;
    for (int i = 0; i < n; ++i) {
        auto r = co_await with_timeout(1h, hop(i));
        sum += r.value_or(-1);
    }
    co_return sum;
}

}  // namespace

TEST(RuntimeCoroutineFrames, TasksResumingOnOtherWorkersKeepTheirOwnFrames) {
    Runtime rt({.worker_threads = 4, .blocking_threads = 1});
    constexpr int kTasks = 32;
    constexpr int kHops = 300;
    auto body = [&]() -> asio::awaitable<std::vector<TaskResult<int>>> {
        auto ex = co_await asio::this_coro::executor;
        std::vector<TaskHandle<int>> tasks;
        for (int t = 0; t < kTasks; ++t) tasks.push_back(spawn(ex, timed_hops(kHops)));
        std::vector<TaskResult<int>> results;
        for (auto& task : tasks) results.push_back(co_await task.join());
        co_return results;
    };
    const auto results = block_on(rt, body());
    ASSERT_EQ(results.size(), static_cast<std::size_t>(kTasks));
    for (const auto& r : results) {
        ASSERT_TRUE(r.has_value()) << r.error().to_string();
        EXPECT_EQ(*r, kHops * (kHops - 1) / 2);
    }
}
