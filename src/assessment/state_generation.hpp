#pragma once
// The generation of the process's assessment state: bumped by everything
// that changes what a gathering reads apart from the time (a cache cell's
// store, a gate's record, a new gatherer). A memo of a gathering stays good
// while it reads the same; reading it (acquire) writes nothing the workers
// share, and the bumps are rare.
#include <atomic>
#include <cstdint>

namespace velder::assessment {

namespace detail {
inline std::atomic<std::uint64_t>& state_generation_counter() noexcept {
    static std::atomic<std::uint64_t> counter{0};
    return counter;
}
}  // namespace detail

inline std::uint64_t state_generation() noexcept {
    return detail::state_generation_counter().load(std::memory_order_acquire);
}

// Before the change is made: a reader that still sees the old generation
// reads the state as it was.
inline void bump_state_generation() noexcept {
    detail::state_generation_counter().fetch_add(1, std::memory_order_acq_rel);
}

}  // namespace velder::assessment
