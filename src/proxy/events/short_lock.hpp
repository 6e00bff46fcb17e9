#pragma once
// A lock for sections of a few instructions, shared by every worker thread.
//
// Free, it is taken and released with one atomic operation each and no system
// call. A waiter spins briefly (the holder is about to let go) and then
// sleeps in the kernel until the holder wakes it; it never spins on the
// scheduler. It is not tied to a thread: it may be released on another
// thread than the one that took it (a coroutine can move between threads).
#include <atomic>
#include <cstdint>

namespace velder::proxy {

// One step of a busy wait: tells the processor that this thread spins.
inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield" ::: "memory");
#endif
}

class ShortLock {
public:
    void lock() noexcept {
        std::uint32_t expected = kFree;
        if (!state_.compare_exchange_strong(expected, kTaken, std::memory_order_acquire, std::memory_order_relaxed))
            lock_contended();
    }
    bool try_lock() noexcept {
        std::uint32_t expected = kFree;
        return state_.compare_exchange_strong(expected, kTaken, std::memory_order_acquire, std::memory_order_relaxed);
    }
    void unlock() noexcept {
        if (state_.exchange(kFree, std::memory_order_release) == kTakenWithSleepers) wake_one();
    }

private:
    static constexpr std::uint32_t kFree = 0;
    static constexpr std::uint32_t kTaken = 1;
    static constexpr std::uint32_t kTakenWithSleepers = 2;

    void lock_contended() noexcept;
    void wake_one() noexcept;

    std::atomic<std::uint32_t> state_{kFree};
};

}  // namespace velder::proxy
