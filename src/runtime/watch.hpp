#pragma once
// A watch channel: one current value plus change notification.
//
//   auto [tx, rx] = make_watch<std::uint8_t>(0);
//   tx.send(2);                      // replaces the value, wakes every receiver (also for an equal value)
//   std::uint8_t now = rx.borrow();  // a copy of the current value
//   bool alive = co_await rx.changed();  // true: a value newer than the last one seen; false: every sender is gone
//
// Each receiver remembers the version it has seen; a new receiver (from
// subscribe() or a copy) starts out having seen the current value. Senders
// and receivers are copyable. When every sender is gone, changed() gives
// false (after reporting any value not yet seen); when every receiver is
// gone, send() reports it by returning false.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "runtime/wait_list.hpp"

namespace velder::runtime {

namespace detail {

template <class T>
struct WatchState {
    explicit WatchState(T v) : value(std::move(v)) {}

    std::mutex m;
    T value;
    std::uint64_t version = 0;
    std::size_t senders = 1;
    std::size_t receivers = 0;
    WaitList<> waiters{m};
};

}  // namespace detail

template <class T>
class WatchReceiver {
public:
    explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> s) : s_(std::move(s)) {
        std::lock_guard lock(s_->m);
        ++s_->receivers;
        seen_ = s_->version;
    }
    WatchReceiver(const WatchReceiver& o) : s_(o.s_), seen_(o.seen_) {
        std::lock_guard lock(s_->m);
        ++s_->receivers;
    }
    WatchReceiver(WatchReceiver&& o) noexcept : s_(std::move(o.s_)), seen_(o.seen_) {}
    WatchReceiver& operator=(WatchReceiver o) noexcept {
        std::swap(s_, o.s_);
        std::swap(seen_, o.seen_);
        return *this;
    }
    ~WatchReceiver() {
        if (!s_) return;
        std::lock_guard lock(s_->m);
        --s_->receivers;
    }

    // The current value; does not count as seeing it.
    T borrow() const {
        std::lock_guard lock(s_->m);
        return s_->value;
    }

    // The current value, which now counts as seen.
    T borrow_and_update() {
        std::lock_guard lock(s_->m);
        seen_ = s_->version;
        return s_->value;
    }

    bool has_changed() const {
        std::lock_guard lock(s_->m);
        return s_->version != seen_;
    }

    // Waits for a value newer than the last one seen and marks it seen (read
    // it with borrow()). False once every sender is gone and nothing new is left.
    boost::asio::awaitable<bool> changed() {
        auto s = s_;
        for (;;) {
            {
                std::lock_guard lock(s->m);
                if (s->version != seen_) {
                    seen_ = s->version;
                    co_return true;
                }
                if (s->senders == 0) co_return false;
            }
            co_await s->waiters.wait([this, &s](auto&) { return s->version != seen_ || s->senders == 0; });
        }
    }

private:
    std::shared_ptr<detail::WatchState<T>> s_;
    std::uint64_t seen_ = 0;
};

template <class T>
class WatchSender {
public:
    explicit WatchSender(std::shared_ptr<detail::WatchState<T>> s) : s_(std::move(s)) {}
    WatchSender(const WatchSender& o) : s_(o.s_) {
        std::lock_guard lock(s_->m);
        ++s_->senders;
    }
    WatchSender(WatchSender&&) noexcept = default;
    WatchSender& operator=(WatchSender o) noexcept {
        std::swap(s_, o.s_);
        return *this;
    }
    ~WatchSender() {
        if (!s_) return;
        std::lock_guard lock(s_->m);
        if (--s_->senders == 0) s_->waiters.wake_all();
    }

    // Replaces the value and wakes every waiting receiver. The value is kept
    // either way; the result is false when no receiver is left.
    bool send(T value) {
        std::lock_guard lock(s_->m);
        s_->value = std::move(value);
        ++s_->version;
        s_->waiters.wake_all();
        return s_->receivers != 0;
    }

    T borrow() const {
        std::lock_guard lock(s_->m);
        return s_->value;
    }

    WatchReceiver<T> subscribe() const { return WatchReceiver<T>(s_); }

    std::size_t receiver_count() const {
        std::lock_guard lock(s_->m);
        return s_->receivers;
    }

private:
    std::shared_ptr<detail::WatchState<T>> s_;
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial) {
    auto s = std::make_shared<detail::WatchState<T>>(std::move(initial));
    return {WatchSender<T>(s), WatchReceiver<T>(s)};
}

}  // namespace velder::runtime
