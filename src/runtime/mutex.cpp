#include "runtime/mutex.hpp"

namespace velder::runtime {

AsyncMutexGuard& AsyncMutexGuard::operator=(AsyncMutexGuard&& o) noexcept {
    if (this != &o) {
        unlock();
        m_ = std::exchange(o.m_, nullptr);
    }
    return *this;
}

void AsyncMutexGuard::unlock() noexcept {
    if (auto* m = std::exchange(m_, nullptr)) m->unlock();
}

boost::asio::awaitable<AsyncMutexGuard> AsyncMutex::lock() {
    {
        std::lock_guard lock(m_);
        if (!locked_) {
            locked_ = true;
            co_return AsyncMutexGuard(this);
        }
    }
    // unlock() hands the lock straight to the first waiter, so it cannot be
    // taken by a coroutine that arrives later.
    co_await waiters_.wait([this](auto&) { return !std::exchange(locked_, true); });
    co_return AsyncMutexGuard(this);
}

std::optional<AsyncMutexGuard> AsyncMutex::try_lock() {
    std::lock_guard lock(m_);
    if (locked_) return std::nullopt;
    locked_ = true;
    return AsyncMutexGuard(this);
}

void AsyncMutex::unlock() noexcept {
    std::lock_guard lock(m_);
    if (waiters_.empty()) {
        locked_ = false;
    } else {
        waiters_.wake_front();
    }
}

}  // namespace velder::runtime
