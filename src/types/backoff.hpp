#pragma once
// Exponential backoff: exact integer seconds + nanoseconds, saturating, no
// floating point, no randomness, no clock.
#include <chrono>
#include <compare>
#include <cstdint>

namespace velder::types {

// A non-negative delay: whole seconds and the nanoseconds below one second.
struct Delay {
    std::uint64_t secs = 0;
    std::uint32_t nanos = 0;  // < 1'000'000'000

    static constexpr Delay from_secs(std::uint64_t s) noexcept { return {s, 0}; }
    static constexpr Delay from_millis(std::uint64_t ms) noexcept {
        return {ms / 1000, static_cast<std::uint32_t>((ms % 1000) * 1'000'000)};
    }
    static constexpr Delay from_nanos(std::uint64_t ns) noexcept {
        return {ns / 1'000'000'000, static_cast<std::uint32_t>(ns % 1'000'000'000)};
    }
    // The largest delay: where a product that overflows ends.
    static constexpr Delay max() noexcept { return {UINT64_MAX, 999'999'999}; }

    // Seconds first, then nanoseconds.
    friend constexpr auto operator<=>(const Delay&, const Delay&) = default;

    // For timers; saturates at nanoseconds::max() (about 292 years).
    std::chrono::nanoseconds to_chrono() const noexcept;
};

struct Backoff {
    Delay current;
    Delay initial;
    Delay maximum;
    std::uint32_t factor = 0;

    // A backoff that starts at `initial`.
    static constexpr Backoff start(Delay initial, Delay maximum, std::uint32_t factor) noexcept {
        return {initial, initial, maximum, factor};
    }
    // Back to the initial delay, after a success.
    constexpr void reset() noexcept { current = initial; }
};

// Exact product current * factor (saturating at Delay::max()), then capped
// at `maximum`.
void next_backoff_delay(Backoff& backoff) noexcept;

}  // namespace velder::types
