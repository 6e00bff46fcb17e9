#pragma once
// Cache expiry runs on the wall clock (time of day), not a monotonic clock:
// stepping the system time moves every expiry decision with it.
#include <chrono>
#include <cstdint>
#include <functional>

namespace velder::caching {

using WallClock = std::chrono::system_clock;
using WallTime = WallClock::time_point;

// A source of "now" for one cache; tests put a controllable clock here.
using WallClockFn = std::function<WallTime()>;

inline WallTime wall_now() { return WallClock::now(); }

// now + `seconds`, or the largest representable time when the sum would not
// fit (time-to-live values may be as large as 2^64-1 seconds).
WallTime expiry_after(WallTime now, std::uint64_t seconds) noexcept;

}  // namespace velder::caching
