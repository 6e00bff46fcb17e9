#include "runtime/rw_lock.hpp"

namespace velder::runtime {

// A cancelled writer at the front may have been holding back readers.
AsyncRwLock::AsyncRwLock() : waiters_(m_, [this] { grant(); }) {}

boost::asio::awaitable<AsyncReadGuard> AsyncRwLock::read() {
    {
        std::lock_guard lock(m_);
        if (!writer_ && waiters_.empty()) {
            ++readers_;
            co_return AsyncReadGuard(this);
        }
    }
    // Granted by grant() (the hold is already counted when we resume), or at
    // once if the lock became free before we were parked.
    co_await waiters_.wait(
        [this](Want&) {
            if (writer_ || !waiters_.empty()) return false;
            ++readers_;
            return true;
        },
        Want(false));
    co_return AsyncReadGuard(this);
}

boost::asio::awaitable<AsyncWriteGuard> AsyncRwLock::write() {
    {
        std::lock_guard lock(m_);
        if (!writer_ && readers_ == 0 && waiters_.empty()) {
            writer_ = true;
            co_return AsyncWriteGuard(this);
        }
    }
    co_await waiters_.wait(
        [this](Want&) {
            if (writer_ || readers_ != 0 || !waiters_.empty()) return false;
            writer_ = true;
            return true;
        },
        Want(true));
    co_return AsyncWriteGuard(this);
}

std::optional<AsyncReadGuard> AsyncRwLock::try_read() {
    std::lock_guard lock(m_);
    if (writer_ || !waiters_.empty()) return std::nullopt;
    ++readers_;
    return AsyncReadGuard(this);
}

std::optional<AsyncWriteGuard> AsyncRwLock::try_write() {
    std::lock_guard lock(m_);
    if (writer_ || readers_ != 0 || !waiters_.empty()) return std::nullopt;
    writer_ = true;
    return AsyncWriteGuard(this);
}

void AsyncRwLock::release(bool exclusive) noexcept {
    std::lock_guard lock(m_);
    if (exclusive) {
        writer_ = false;
    } else {
        --readers_;
    }
    grant();
}

void AsyncRwLock::grant() {
    while (!waiters_.empty()) {
        if (waiters_.front_payload().exclusive) {
            if (writer_ || readers_ != 0) return;
            writer_ = true;
            waiters_.wake_front();
            return;
        }
        if (writer_) return;
        ++readers_;
        waiters_.wake_front();
    }
}

std::size_t AsyncRwLock::waiting() {
    std::lock_guard lock(m_);
    return waiters_.size();
}

}  // namespace velder::runtime
