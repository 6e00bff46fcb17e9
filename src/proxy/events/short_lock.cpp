#include "proxy/events/short_lock.hpp"

#include <climits>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace velder::proxy {
namespace {

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));

// The holder keeps the lock for a few moves of a text: a short spin usually
// sees it free without a trip through the kernel.
constexpr int kSpins = 100;

long futex(std::atomic<std::uint32_t>& word, int op, std::uint32_t value) noexcept {
    return ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), op | FUTEX_PRIVATE_FLAG, value, nullptr,
                     nullptr, 0);
}

}  // namespace

void ShortLock::lock_contended() noexcept {
    for (int i = 0; i < kSpins; ++i) {
        cpu_relax();
        if (state_.load(std::memory_order_relaxed) == kFree && try_lock()) return;
    }
    // Marked "with sleepers" from here on, so the holder's unlock wakes one.
    // A thread that takes the lock this way keeps the mark: it cannot know
    // whether others still sleep, and a spare wake-up is harmless.
    while (state_.exchange(kTakenWithSleepers, std::memory_order_acquire) != kFree)
        futex(state_, FUTEX_WAIT, kTakenWithSleepers);
}

void ShortLock::wake_one() noexcept { futex(state_, FUTEX_WAKE, 1); }

}  // namespace velder::proxy
