#include "caching/purge.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "caching/cache_handle.hpp"
#include "caching/fake_clock.hpp"
#include "caching/ttl_cache.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"

namespace asio = boost::asio;
using namespace velder::caching;
using namespace std::chrono_literals;
using velder::caching::test::FakeClock;
using velder::runtime::Clock;
using velder::runtime::Interval;
using velder::runtime::Runtime;
using velder::runtime::sleep_for;

namespace {

using StringCache = TtlCache<std::string, int>;

CacheHandle<StringCache> map_handle(const FakeClock& clock) {
    return make_cache_handle<StringCache>(std::make_unique<TtlMap<std::string, int>>(clock.fn()));
}

// Polls `done` (every 1 ms, at most `limit`); true when it came true.
template <class F>
asio::awaitable<bool> eventually(F done, Clock::duration limit = 5s) {
    const auto give_up = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > give_up) co_return false;
        co_await sleep_for(1ms);
    }
    co_return true;
}

// Records when each purge ran (monotonic time).
class PurgeRecorder final : public StringCache {
public:
    void insert(std::string, int, WallTime) override {}
    const int* get(const std::string&) const override { return nullptr; }
    std::size_t len() const override { return 0; }
    bool is_empty() const override { return true; }
    std::vector<const std::string*> keys() const override { return {}; }
    std::vector<const int*> values() const override { return {}; }
    void purge_expired() override {
        std::lock_guard g(m_);
        times_.push_back(Clock::now());
    }
    std::vector<Clock::time_point> times() const {
        std::lock_guard g(m_);
        return times_;
    }

private:
    mutable std::mutex m_;
    std::vector<Clock::time_point> times_;
};

}  // namespace

// The first tick is due at once: a fresh purge task removes the expired
// entries straight away and keeps the current ones.
TEST(CachingPurge, FirstPurgeRunsAtOnceAndKeepsCurrentEntries) {
    Runtime rt({.worker_threads = 2, .blocking_threads = 1});
    FakeClock clock;
    auto handle = map_handle(clock);
    {
        auto c = handle->try_write();
        ASSERT_TRUE(c);
        (*c)->insert("expired", 1, clock.now() - 1s);
        (*c)->insert("at-now", 2, clock.now());
        (*c)->insert("current", 3, clock.now() + 1s);
    }
    velder::runtime::block_on(rt, [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        spawn_purge_task(ex, handle, Interval(ex, 1h));
        EXPECT_TRUE(co_await eventually([&] {
            auto c = handle->try_read();  // refused while the purge holds or waits for the lock
            return c && (*c)->len() == 1;
        }));
        auto c = co_await handle->read();
        EXPECT_NE(c->get("current"), nullptr);
    }());
}

// Ticks missed while the purge waited for the lock come back to back once it
// gets the lock, and the schedule stays anchored at the interval's creation.
TEST(CachingPurge, MissedTicksFireBackToBackAfterAStall) {
    Runtime rt({.worker_threads = 2, .blocking_threads = 1});
    auto recorder_owner = std::make_unique<PurgeRecorder>();
    PurgeRecorder* recorder = recorder_owner.get();
    auto handle = make_cache_handle<StringCache>(std::move(recorder_owner));
    // Long enough that a loaded machine's scheduling delays stay well
    // inside half a period.
    constexpr auto period = 400ms;

    Clock::time_point created, released;
    velder::runtime::block_on(rt, [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto stall = handle->try_read();  // the purge cannot take the write lock
        EXPECT_TRUE(stall.has_value());
        created = Clock::now();
        spawn_purge_task(ex, handle, Interval(ex, period));
        co_await sleep_for(2200ms);  // due times 0, 400, ..., 2000 pass
        released = Clock::now();
        stall.reset();
        co_await sleep_for(1600ms);
    }());

    const auto times = recorder->times();
    const auto missed = static_cast<std::size_t>((released - created) / period) + 1;
    ASSERT_GE(missed, 6u);
    ASSERT_GE(times.size(), missed + 2);
    // The missed purges ran one after the other, right after the release.
    for (std::size_t i = 0; i < missed; ++i) {
        EXPECT_GE(times[i], released);
        EXPECT_LT(times[i] - released, period / 2) << "purge " << i << " was not part of the burst";
    }
    // Later purges keep to creation + n * period, never earlier.
    for (std::size_t i = missed; i < times.size(); ++i) EXPECT_GE(times[i], created + i * period) << "purge " << i;
}

// A purge that waits for the write lock gets it before readers that arrive
// after it: the later reader sees the cache already purged.
TEST(CachingPurge, WaitingPurgeGoesBeforeLaterReaders) {
    Runtime rt({.worker_threads = 2, .blocking_threads = 1});
    FakeClock clock;
    auto handle = map_handle(clock);
    (*handle->try_write())->insert("expired", 1, clock.now() - 1s);

    velder::runtime::block_on(rt, [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto first_reader = handle->try_read();
        EXPECT_TRUE(first_reader.has_value());
        spawn_purge_task(ex, handle, Interval(ex, 1h));
        // Once the purge is queued, a new reader is refused.
        EXPECT_TRUE(co_await eventually([&] { return !handle->try_read().has_value(); }));

        auto later_reader = velder::runtime::spawn(ex, [](CacheHandle<StringCache> h) -> asio::awaitable<std::size_t> {
            auto c = co_await h->read();
            co_return c->len();
        }(handle));
        co_await sleep_for(20ms);  // the later reader is queued behind the purge
        EXPECT_FALSE(later_reader.is_finished());
        first_reader.reset();
        auto seen = co_await later_reader.join();
        EXPECT_TRUE(seen.has_value());
        if (seen) {
            EXPECT_EQ(*seen, 0u) << "the reader that came after the purge saw the entry";
        }
    }());
}
