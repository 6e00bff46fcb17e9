#include "caching/wall_clock.hpp"

#include <limits>
#include <ratio>

namespace velder::caching {

WallTime expiry_after(WallTime now, std::uint64_t seconds) noexcept {
    using Rep = WallTime::rep;
    using Period = WallTime::period;
    static_assert(Period::num == 1 && std::ratio_less_equal_v<Period, std::ratio<1>>,
                  "wall clock ticks must divide a second");
    constexpr auto ticks_per_second = static_cast<std::uint64_t>(Period::den);
    const Rep now_ticks = now.time_since_epoch().count();
    // Ticks left up to the largest time; exact in unsigned arithmetic even for
    // times before the epoch (the true value lies in [0, 2^64-1]).
    const std::uint64_t room =
        static_cast<std::uint64_t>(std::numeric_limits<Rep>::max()) - static_cast<std::uint64_t>(now_ticks);
    if (seconds > room / ticks_per_second) return WallTime::max();
    const std::uint64_t sum = static_cast<std::uint64_t>(now_ticks) + seconds * ticks_per_second;
    return WallTime(WallTime::duration(static_cast<Rep>(sum)));
}

}  // namespace velder::caching
