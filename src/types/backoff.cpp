#include "types/backoff.hpp"

#include <algorithm>
#include <limits>

namespace velder::types {

std::chrono::nanoseconds Delay::to_chrono() const noexcept {
    using rep = std::chrono::nanoseconds::rep;
    constexpr auto max = std::numeric_limits<rep>::max();
    constexpr std::uint64_t max_secs = static_cast<std::uint64_t>(max / 1'000'000'000);
    if (secs > max_secs) return std::chrono::nanoseconds::max();
    const auto whole = static_cast<rep>(secs) * 1'000'000'000;
    if (whole > max - static_cast<rep>(nanos)) return std::chrono::nanoseconds::max();
    return std::chrono::nanoseconds{whole + static_cast<rep>(nanos)};
}

void next_backoff_delay(Backoff& backoff) noexcept {
    const std::uint64_t factor = backoff.factor;
    Delay product;
    std::uint64_t secs = 0;
    // nanos < 1e9 and factor < 2^32: the nanosecond product fits 64 bits.
    const std::uint64_t nanos = std::uint64_t{backoff.current.nanos} * factor;
    if (__builtin_mul_overflow(backoff.current.secs, factor, &secs) ||
        __builtin_add_overflow(secs, nanos / 1'000'000'000, &secs)) {
        product = Delay::max();
    } else {
        product = {secs, static_cast<std::uint32_t>(nanos % 1'000'000'000)};
    }
    backoff.current = std::min(product, backoff.maximum);
}

}  // namespace velder::types
