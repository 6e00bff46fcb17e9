#pragma once
// A wall clock the test sets by hand; copies share one reading.
#include <atomic>
#include <chrono>
#include <memory>

#include "caching/wall_clock.hpp"

namespace velder::caching::test {

class FakeClock {
public:
    FakeClock() : ticks_(std::make_shared<std::atomic<WallTime::rep>>(kStart.time_since_epoch().count())) {}

    WallTime now() const { return WallTime(WallTime::duration(ticks_->load())); }
    void set(WallTime t) { ticks_->store(t.time_since_epoch().count()); }
    void advance(WallTime::duration d) { ticks_->fetch_add(d.count()); }

    WallClockFn fn() const {
        return [ticks = ticks_] { return WallTime(WallTime::duration(ticks->load())); };
    }

    // 2023-11-14T22:13:20Z, far from either end of the range.
    static constexpr WallTime kStart = WallTime(std::chrono::seconds(1'700'000'000));

private:
    std::shared_ptr<std::atomic<WallTime::rep>> ticks_;
};

}  // namespace velder::caching::test
