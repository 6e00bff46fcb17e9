#pragma once
// An asynchronous mutual-exclusion lock: a coroutine that has to wait is
// suspended (its worker thread runs other work) and waiters get the lock in
// arrival order. The guard may be held across co_await.
//
//   AsyncMutex m;
//   { auto guard = co_await m.lock(); ... }   // released when the guard dies
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "runtime/wait_list.hpp"

namespace velder::runtime {

class AsyncMutex;

class AsyncMutexGuard {
public:
    AsyncMutexGuard() = default;
    explicit AsyncMutexGuard(AsyncMutex* m) noexcept : m_(m) {}
    AsyncMutexGuard(AsyncMutexGuard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    AsyncMutexGuard& operator=(AsyncMutexGuard&& o) noexcept;
    AsyncMutexGuard(const AsyncMutexGuard&) = delete;
    AsyncMutexGuard& operator=(const AsyncMutexGuard&) = delete;
    ~AsyncMutexGuard() { unlock(); }

    bool owns_lock() const noexcept { return m_ != nullptr; }
    void unlock() noexcept;

private:
    AsyncMutex* m_ = nullptr;
};

// The mutex must outlive its guards and waiters.
class AsyncMutex {
public:
    AsyncMutex() = default;
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    boost::asio::awaitable<AsyncMutexGuard> lock();
    std::optional<AsyncMutexGuard> try_lock();

private:
    friend class AsyncMutexGuard;
    void unlock() noexcept;

    std::mutex m_;
    bool locked_ = false;
    detail::WaitList<> waiters_{m_};
};

}  // namespace velder::runtime
