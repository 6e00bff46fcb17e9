#pragma once
// A fair asynchronous read-write lock: any number of readers or one writer.
// Requests are granted strictly in arrival order, so a waiting writer holds
// back every reader that arrives after it and a stream of readers cannot
// starve a writer. Guards may be held across co_await.
//
//   AsyncRwLock lock;
//   { auto r = co_await lock.read(); ... }
//   { auto w = co_await lock.write(); ... }
#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "runtime/wait_list.hpp"

namespace velder::runtime {

class AsyncRwLock;

// Releases a read (shared) or write (exclusive) hold when it dies.
template <bool Exclusive>
class AsyncRwGuard {
public:
    AsyncRwGuard() = default;
    explicit AsyncRwGuard(AsyncRwLock* l) noexcept : l_(l) {}
    AsyncRwGuard(AsyncRwGuard&& o) noexcept : l_(std::exchange(o.l_, nullptr)) {}
    AsyncRwGuard& operator=(AsyncRwGuard&& o) noexcept {
        if (this != &o) {
            unlock();
            l_ = std::exchange(o.l_, nullptr);
        }
        return *this;
    }
    AsyncRwGuard(const AsyncRwGuard&) = delete;
    AsyncRwGuard& operator=(const AsyncRwGuard&) = delete;
    ~AsyncRwGuard() { unlock(); }

    bool owns_lock() const noexcept { return l_ != nullptr; }
    void unlock() noexcept;

private:
    AsyncRwLock* l_ = nullptr;
};

using AsyncReadGuard = AsyncRwGuard<false>;
using AsyncWriteGuard = AsyncRwGuard<true>;

// The lock must outlive its guards and waiters.
class AsyncRwLock {
public:
    AsyncRwLock();
    AsyncRwLock(const AsyncRwLock&) = delete;
    AsyncRwLock& operator=(const AsyncRwLock&) = delete;

    boost::asio::awaitable<AsyncReadGuard> read();
    boost::asio::awaitable<AsyncWriteGuard> write();
    std::optional<AsyncReadGuard> try_read();
    std::optional<AsyncWriteGuard> try_write();

    // How many requests wait their turn now (tests and diagnostics).
    std::size_t waiting();

private:
    template <bool>
    friend class AsyncRwGuard;
    void release(bool exclusive) noexcept;
    void grant();  // with m_ held: admit waiters from the front, in order

    struct Want {
        Want() = default;
        explicit Want(bool x) : exclusive(x) {}
        bool exclusive = false;
    };

    std::mutex m_;
    std::size_t readers_ = 0;
    bool writer_ = false;
    detail::WaitList<Want> waiters_;
};

template <bool Exclusive>
void AsyncRwGuard<Exclusive>::unlock() noexcept {
    if (auto* l = std::exchange(l_, nullptr)) l->release(Exclusive);
}

}  // namespace velder::runtime
