#include "runtime/time.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "runtime/runtime.hpp"

namespace asio = boost::asio;
using namespace velder::runtime;
using namespace std::chrono_literals;

namespace {
RuntimeOptions small() { return {.worker_threads = 2, .blocking_threads = 1}; }
}  // namespace

// The purge timer: first tick at once, a schedule anchored at creation, and
// after a stall the missed ticks come back to back instead of being skipped
// or shifted.
TEST(RuntimeInterval, MissedTicksBurstOnTheOriginalSchedule) {
    Runtime rt(small());
    constexpr auto period = 20ms;
    struct Tick {
        Clock::time_point due;
        Clock::time_point called;
        Clock::time_point returned;
    };
    auto body = [&]() -> asio::awaitable<std::pair<Clock::time_point, std::vector<Tick>>> {
        const auto before = Clock::now();
        Interval every(co_await asio::this_coro::executor, period);
        std::vector<Tick> ticks;
        auto take = [&]() -> asio::awaitable<void> {
            const auto called = Clock::now();
            const auto due = co_await every.tick();
            ticks.push_back({due, called, Clock::now()});
        };
        co_await take();
        std::this_thread::sleep_for(3 * period + 10ms);  // the task is late for three due times
        for (int i = 0; i < 4; ++i) co_await take();
        co_return std::pair{before, ticks};
    };
    auto [before, ticks] = block_on(rt, body());
    ASSERT_EQ(ticks.size(), 5u);
    const auto start = ticks[0].due;
    EXPECT_GE(start, before) << "the first tick is due at creation";
    for (std::size_t i = 0; i < ticks.size(); ++i) EXPECT_EQ(ticks[i].due, start + static_cast<int>(i) * period);
    for (std::size_t i = 1; i <= 3; ++i) {
        EXPECT_LT(ticks[i].due, ticks[i].called) << "tick " << i << " was already due: it fired at once";
    }
    for (const auto& t : ticks) EXPECT_GE(t.returned, t.due) << "no tick fires before it is due";
}

TEST(RuntimeInterval, WithTimeoutCancelsTheSlowOperation) {
    Runtime rt(small());
    std::atomic<bool> cancelled{false};
    auto slow = [&]() -> asio::awaitable<int> {
        try {
            co_await sleep_for(1h);
        } catch (...) {
            cancelled = true;
            throw;
        }
        co_return 1;
    };
    auto quick = []() -> asio::awaitable<int> { co_return 2; };
    auto body = [&]() -> asio::awaitable<void> {
        EXPECT_EQ(co_await with_timeout(10ms, slow()), std::nullopt);
        EXPECT_TRUE(cancelled) << "the operation has stopped when with_timeout returns";
        EXPECT_EQ(co_await with_timeout(1h, quick()), 2);
    };
    block_on(rt, body());
}
