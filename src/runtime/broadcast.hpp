#pragma once
// A broadcast channel: every receiver gets every value sent after it
// subscribed, in order.
//
//   auto [tx, rx] = make_broadcast<Registered>(1);
//   auto rx2 = tx.subscribe();
//   tx.send(v);                          // never waits; error (value back) when no receiver exists
//   auto r = co_await rx.recv();         // value, or BroadcastRecvError {closed | lagged(n)}
//
// The channel keeps the last `capacity` values. A receiver that falls further
// behind does not hold senders up: its next recv() reports `lagged` with the
// number of values it missed and then continues with the oldest value still
// kept. recv() reports `closed` once every sender is gone and the receiver
// has seen everything that is kept. Senders are copyable; receivers are
// move-only (subscribe() or resubscribe() for another one). T is copied to
// every receiver.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "runtime/wait_list.hpp"

namespace velder::runtime {

struct BroadcastRecvError {
    enum class Kind { closed, lagged };
    Kind kind;
    std::uint64_t missed = 0;  // lagged: how many values this receiver lost
};

namespace detail {

template <class T>
struct BroadcastState {
    explicit BroadcastState(std::size_t cap) : capacity(cap) {}

    std::mutex m;
    const std::size_t capacity;
    std::deque<T> kept;          // the newest values, at most `capacity`
    std::uint64_t first_seq = 0;  // sequence number of kept.front()
    std::uint64_t next_seq = 0;   // sequence number of the next value sent
    std::size_t senders = 1;
    std::size_t receivers = 0;
    WaitList<> waiters{m};
};

}  // namespace detail

template <class T>
class BroadcastReceiver {
public:
    // Use BroadcastSender::subscribe() or make_broadcast.
    explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> s) : s_(std::move(s)) {
        std::lock_guard lock(s_->m);
        ++s_->receivers;
        next_ = s_->next_seq;
    }
    BroadcastReceiver(BroadcastReceiver&& o) noexcept : s_(std::move(o.s_)), next_(o.next_) {}
    BroadcastReceiver& operator=(BroadcastReceiver&& o) noexcept {
        if (this != &o) {
            release();
            s_ = std::move(o.s_);
            next_ = o.next_;
        }
        return *this;
    }
    BroadcastReceiver(const BroadcastReceiver&) = delete;
    ~BroadcastReceiver() { release(); }

    // A new receiver that starts with the next value sent.
    BroadcastReceiver resubscribe() const { return BroadcastReceiver(s_); }

    boost::asio::awaitable<tl::expected<T, BroadcastRecvError>> recv() {
        auto s = s_;
        for (;;) {
            {
                std::lock_guard lock(s->m);
                if (next_ < s->first_seq) {
                    const std::uint64_t missed = s->first_seq - next_;
                    next_ = s->first_seq;
                    co_return tl::unexpected(BroadcastRecvError{BroadcastRecvError::Kind::lagged, missed});
                }
                if (next_ < s->next_seq) {
                    T v = s->kept[static_cast<std::size_t>(next_ - s->first_seq)];
                    ++next_;
                    co_return v;
                }
                if (s->senders == 0) co_return tl::unexpected(BroadcastRecvError{BroadcastRecvError::Kind::closed, 0});
            }
            co_await s->waiters.wait([this, &s](auto&) { return next_ < s->next_seq || s->senders == 0; });
        }
    }

private:
    void release() noexcept {
        if (!s_) return;
        std::lock_guard lock(s_->m);
        --s_->receivers;
    }

    std::shared_ptr<detail::BroadcastState<T>> s_;
    std::uint64_t next_ = 0;
};

template <class T>
class BroadcastSender {
public:
    explicit BroadcastSender(std::shared_ptr<detail::BroadcastState<T>> s) : s_(std::move(s)) {}
    BroadcastSender(const BroadcastSender& o) : s_(o.s_) {
        std::lock_guard lock(s_->m);
        ++s_->senders;
    }
    BroadcastSender(BroadcastSender&&) noexcept = default;
    BroadcastSender& operator=(BroadcastSender o) noexcept {
        std::swap(s_, o.s_);
        return *this;
    }
    ~BroadcastSender() {
        if (!s_) return;
        std::lock_guard lock(s_->m);
        if (--s_->senders == 0) s_->waiters.wake_all();
    }

    // Sends to every current receiver and gives their number; with no
    // receiver the value is not kept and comes back as the error.
    tl::expected<std::size_t, T> send(T value) {
        std::lock_guard lock(s_->m);
        if (s_->receivers == 0) return tl::unexpected(std::move(value));
        s_->kept.push_back(std::move(value));
        ++s_->next_seq;
        if (s_->kept.size() > s_->capacity) {
            s_->kept.pop_front();
            ++s_->first_seq;
        }
        s_->waiters.wake_all();
        return s_->receivers;
    }

    BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(s_); }

    std::size_t receiver_count() const {
        std::lock_guard lock(s_->m);
        return s_->receivers;
    }

private:
    std::shared_ptr<detail::BroadcastState<T>> s_;
};

// A broadcast channel keeping the last `capacity` (>= 1) values.
template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> make_broadcast(std::size_t capacity) {
    if (capacity == 0) throw std::invalid_argument("broadcast capacity must be at least 1");
    auto s = std::make_shared<detail::BroadcastState<T>>(capacity);
    return {BroadcastSender<T>(s), BroadcastReceiver<T>(s)};
}

}  // namespace velder::runtime
