#include "runtime/mutex.hpp"
#include "runtime/once_cell.hpp"
#include "runtime/rw_lock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/runtime.hpp"
#include "runtime/time.hpp"

namespace asio = boost::asio;
using namespace velder::runtime;
using namespace std::chrono_literals;

namespace {

RuntimeOptions small() { return {.worker_threads = 4, .blocking_threads = 1}; }

// An event log shared by tasks on several threads.
struct Log {
    std::mutex m;
    std::vector<std::string> lines;
    void add(std::string s) {
        std::lock_guard g(m);
        lines.push_back(std::move(s));
    }
    std::vector<std::string> get() {
        std::lock_guard g(m);
        return lines;
    }
};

// Waits until `count` requests are queued on the lock.
asio::awaitable<void> until_waiting(AsyncRwLock& lock, std::size_t count) {
    while (lock.waiting() < count) co_await sleep_for(1ms);
}

}  // namespace

TEST(RuntimeLock, MutexExcludesAcrossAwait) {
    Runtime rt(small());
    AsyncMutex m;
    std::atomic<int> inside{0}, max_inside{0};
    auto worker = [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 5; ++i) {
            auto g = co_await m.lock();
            int now = ++inside;
            int seen = max_inside.load();
            while (now > seen && !max_inside.compare_exchange_weak(seen, now)) {
            }
            co_await sleep_for(1ms);
            --inside;
        }
    };
    auto body = [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        std::vector<TaskHandle<void>> hs;
        for (int i = 0; i < 4; ++i) hs.push_back(spawn(ex, worker()));
        for (auto& h : hs) EXPECT_TRUE((co_await h.join()).has_value());
        EXPECT_TRUE(m.try_lock().has_value()) << "every guard released the mutex";
    };
    block_on(rt, body());
    EXPECT_EQ(max_inside, 1);
}

// A writer that waits gets in before readers that arrive after it, so a
// stream of readers cannot starve the purge task.
TEST(RuntimeLock, WaitingWriterGoesBeforeLaterReaders) {
    Runtime rt(small());
    AsyncRwLock lock;
    Log log;
    auto writer = [&]() -> asio::awaitable<void> {
        auto w = co_await lock.write();
        log.add("writer in");
        co_await sleep_for(5ms);
        log.add("writer out");
    };
    auto late_reader = [&]() -> asio::awaitable<void> {
        auto r = co_await lock.read();
        log.add("late reader in");
    };
    auto body = [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto first = co_await lock.read();
        auto w = spawn(ex, writer());
        co_await until_waiting(lock, 1);
        auto r = spawn(ex, late_reader());
        co_await until_waiting(lock, 2);  // the late reader queued behind the writer
        log.add("first reader out");
        first.unlock();
        co_await w.join();
        co_await r.join();
    };
    block_on(rt, body());
    EXPECT_EQ(log.get(), (std::vector<std::string>{"first reader out", "writer in", "writer out", "late reader in"}));
}

// A queued writer that gives up must not keep later readers out.
TEST(RuntimeLock, CancelledWriterLetsQueuedReadersIn) {
    Runtime rt(small());
    AsyncRwLock lock;
    auto writer = [&]() -> asio::awaitable<void> { auto w = co_await lock.write(); };
    auto reader = [&]() -> asio::awaitable<void> { auto r = co_await lock.read(); };
    auto body = [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto held = co_await lock.read();
        auto w = spawn(ex, writer());
        co_await until_waiting(lock, 1);
        auto r = spawn(ex, reader());
        co_await until_waiting(lock, 2);  // queued behind the writer
        w.abort();
        EXPECT_TRUE((co_await r.join()).has_value()) << "the reader shares the lock with the first reader";
        EXPECT_TRUE((co_await w.join()).error().is_cancelled());
        held.unlock();
        EXPECT_TRUE(lock.try_write().has_value());
    };
    block_on(rt, body());
}

// Many queued requests, some given up in the middle of the queue: the others
// get the lock in the order they asked for it.
TEST(RuntimeLock, QueuedWritersGetInInArrivalOrderAroundCancelledOnes) {
    Runtime rt(small());
    AsyncRwLock lock;
    Log log;
    auto writer = [&](int n) -> asio::awaitable<void> {
        auto w = co_await lock.write();
        log.add(std::to_string(n));
    };
    std::vector<std::string> expected;
    auto body = [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto held = co_await lock.read();
        std::vector<TaskHandle<void>> writers;
        for (int n = 0; n < 50; ++n) {
            writers.push_back(spawn(ex, writer(n)));
            co_await until_waiting(lock, static_cast<std::size_t>(n) + 1);
        }
        for (int n = 0; n < 50; ++n) {
            if (n % 3 == 1) {
                writers[static_cast<std::size_t>(n)].abort();
            } else {
                expected.push_back(std::to_string(n));
            }
        }
        // The given-up requests have left the queue before the lock is free.
        while (lock.waiting() > expected.size()) co_await sleep_for(1ms);
        held.unlock();
        for (auto& w : writers) co_await w.join();
    };
    block_on(rt, body());
    EXPECT_EQ(log.get(), expected);
    EXPECT_TRUE(lock.try_write().has_value());
}

TEST(RuntimeLock, OnceCellInitialisesOnceUnderThreadRace) {
    OnceCell<int> cell;
    std::atomic<int> inits{0};
    std::vector<std::thread> threads;
    std::vector<int> seen(8);
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            seen[i] = cell.get_or_init([&] {
                ++inits;
                std::this_thread::sleep_for(5ms);
                return 11;
            });
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(inits, 1);
    EXPECT_EQ(seen, std::vector<int>(8, 11));
    auto again = cell.set(12);
    EXPECT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), 12) << "a second set gives the value back";
    EXPECT_EQ(*cell.get(), 11);
}

TEST(RuntimeLock, OnceCellAsyncInitRunsOnceAndRetriesAfterFailure) {
    Runtime rt(small());
    OnceCell<std::string> cell;
    std::atomic<int> inits{0};
    auto failing = []() -> asio::awaitable<std::string> {
        co_await sleep_for(1ms);
        throw std::runtime_error("no platform yet");
    };
    auto slow_init = [&]() -> asio::awaitable<std::string> {
        ++inits;
        co_await sleep_for(5ms);
        co_return std::string("gatherer");
    };
    auto caller = [&]() -> asio::awaitable<std::string> {
        const std::string& v = co_await cell.async_get_or_init(slow_init);
        co_return v;
    };
    auto body = [&]() -> asio::awaitable<void> {
        bool threw = false;
        try {
            co_await cell.async_get_or_init(failing);
        } catch (const std::runtime_error&) {
            threw = true;
        }
        EXPECT_TRUE(threw);
        EXPECT_EQ(cell.get(), nullptr) << "a failed initialiser leaves the cell empty";

        auto ex = co_await asio::this_coro::executor;
        std::vector<TaskHandle<std::string>> hs;
        for (int i = 0; i < 6; ++i) hs.push_back(spawn(ex, caller()));
        for (auto& h : hs) EXPECT_EQ(co_await h.join(), TaskResult<std::string>("gatherer"));
    };
    block_on(rt, body());
    EXPECT_EQ(inits, 1);
}
