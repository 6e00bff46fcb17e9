#pragma once
// A bounded first-in-first-out queue with many senders and one receiver.
//
//   auto [tx, rx] = make_queue<Strategy>(1);
//   co_await tx.send(v);            // waits while full; error (value back) once the receiver is gone
//   tx.try_send(v);                 // never waits: error `full` or `closed`
//   std::optional<T> m = co_await rx.recv();  // empty once every sender is gone and the queue is drained
//
// Senders are copyable (each copy counts as a sender); the receiver is
// move-only. Dropping the receiver closes the queue for the senders and
// discards what is buffered. Waiting senders are served in arrival order.
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "runtime/wait_list.hpp"

namespace velder::runtime {

// The receiver is gone (or closed the queue); the value comes back.
template <class T>
struct SendError {
    T value;
};

template <class T>
struct TrySendError {
    enum class Kind { full, closed };
    Kind kind;
    T value;
};

enum class TryRecvError { empty, disconnected };

namespace detail {

template <class T>
struct QueueState {
    struct Slot {
        std::optional<T> value;  // taken by the receiver when it admits the sender
        bool accepted = false;
    };

    explicit QueueState(std::size_t cap) : capacity(cap) {}

    std::mutex m;
    const std::size_t capacity;
    std::deque<T> buffer;
    std::size_t senders = 1;
    bool receiver_open = true;
    WaitList<> receiver_waiters{m};
    WaitList<Slot> send_waiters{m};
    WaitList<> closed_waiters{m};

    // With m held: the receiver took one value; admit the first waiting sender.
    void admit_sender() {
        if (send_waiters.empty() || buffer.size() >= capacity) return;
        Slot& s = send_waiters.front_payload();
        buffer.push_back(std::move(*s.value));
        s.value.reset();
        s.accepted = true;
        send_waiters.wake_front();
    }

    // With m held: the receiver is gone or closed the queue.
    void close_receiving() {
        receiver_open = false;
        send_waiters.wake_all();
        closed_waiters.wake_all();
    }
};

}  // namespace detail

template <class T>
class QueueSender {
public:
    explicit QueueSender(std::shared_ptr<detail::QueueState<T>> s) : s_(std::move(s)) {}
    QueueSender(const QueueSender& o) : s_(o.s_) {
        std::lock_guard lock(s_->m);
        ++s_->senders;
    }
    QueueSender(QueueSender&&) noexcept = default;
    QueueSender& operator=(QueueSender o) noexcept {
        std::swap(s_, o.s_);
        return *this;
    }
    ~QueueSender() { release(); }

    // Waits while the queue is full. Fails, giving the value back, when the
    // receiver is gone or has closed the queue (also while waiting). A
    // cancelled send drops its value.
    boost::asio::awaitable<tl::expected<void, SendError<T>>> send(T value) {
        auto s = s_;
        {
            std::lock_guard lock(s->m);
            if (!s->receiver_open) co_return tl::unexpected(SendError<T>{std::move(value)});
            if (s->send_waiters.empty() && s->buffer.size() < s->capacity) {
                s->buffer.push_back(std::move(value));
                if (!s->receiver_waiters.empty()) s->receiver_waiters.wake_front();
                co_return tl::expected<void, SendError<T>>{};
            }
        }
        using Slot = typename detail::QueueState<T>::Slot;
        // Named, not a braced temporary in the call: g++ 12 bitwise-copies a
        // braced aggregate that initialises a coroutine's by-value parameter.
        Slot parked{std::move(value), false};
        Slot slot = co_await s->send_waiters.wait(
            [&s](Slot& sl) {
                if (!s->receiver_open) return true;
                if (!s->send_waiters.empty() || s->buffer.size() >= s->capacity) return false;
                s->buffer.push_back(std::move(*sl.value));
                sl.value.reset();
                sl.accepted = true;
                if (!s->receiver_waiters.empty()) s->receiver_waiters.wake_front();
                return true;
            },
            std::move(parked));
        // Accepted: the receiver (or our own ready check) moved the value in.
        if (slot.accepted) co_return tl::expected<void, SendError<T>>{};
        co_return tl::unexpected(SendError<T>{std::move(*slot.value)});
    }

    tl::expected<void, TrySendError<T>> try_send(T value) {
        std::lock_guard lock(s_->m);
        using Kind = typename TrySendError<T>::Kind;
        if (!s_->receiver_open) return tl::unexpected(TrySendError<T>{Kind::closed, std::move(value)});
        if (!s_->send_waiters.empty() || s_->buffer.size() >= s_->capacity) {
            return tl::unexpected(TrySendError<T>{Kind::full, std::move(value)});
        }
        s_->buffer.push_back(std::move(value));
        if (!s_->receiver_waiters.empty()) s_->receiver_waiters.wake_front();
        return {};
    }

    // True once the receiver is gone or has closed the queue.
    bool is_closed() const {
        std::lock_guard lock(s_->m);
        return !s_->receiver_open;
    }

    // Completes when the receiver is gone or has closed the queue.
    boost::asio::awaitable<void> closed() {
        auto s = s_;
        co_await s->closed_waiters.wait([&s](auto&) { return !s->receiver_open; });
    }

private:
    void release() noexcept {
        if (!s_) return;
        std::lock_guard lock(s_->m);
        if (--s_->senders == 0) s_->receiver_waiters.wake_all();
    }

    std::shared_ptr<detail::QueueState<T>> s_;
};

template <class T>
class QueueReceiver {
public:
    explicit QueueReceiver(std::shared_ptr<detail::QueueState<T>> s) : s_(std::move(s)) {}
    QueueReceiver(QueueReceiver&&) noexcept = default;
    QueueReceiver& operator=(QueueReceiver o) noexcept {
        std::swap(s_, o.s_);
        return *this;
    }
    QueueReceiver(const QueueReceiver&) = delete;
    ~QueueReceiver() {
        if (!s_) return;
        std::deque<T> dropped;  // destroyed outside the lock
        std::lock_guard lock(s_->m);
        dropped.swap(s_->buffer);
        s_->close_receiving();
    }

    // The next value, or empty once every sender is gone and nothing is left.
    boost::asio::awaitable<std::optional<T>> recv() {
        auto s = s_;
        for (;;) {
            {
                std::lock_guard lock(s->m);
                if (auto v = take(*s)) co_return v;
                if (s->senders == 0) co_return std::nullopt;
            }
            co_await s->receiver_waiters.wait([&s](auto&) { return !s->buffer.empty() || s->senders == 0; });
        }
    }

    // The same, but a cancelled wait gives an empty outer optional instead of
    // throwing (what it would have received stays queued).
    boost::asio::awaitable<std::optional<std::optional<T>>> recv_quietly() {
        auto s = s_;
        for (;;) {
            {
                std::lock_guard lock(s->m);
                if (auto v = take(*s)) co_return std::optional<std::optional<T>>(std::move(v));
                if (s->senders == 0) co_return std::optional<std::optional<T>>(std::optional<T>());
            }
            auto woken = co_await s->receiver_waiters.wait_quietly(
                [&s](auto&) { return !s->buffer.empty() || s->senders == 0; });
            if (!woken) co_return std::nullopt;
        }
    }

    tl::expected<T, TryRecvError> try_recv() {
        std::lock_guard lock(s_->m);
        if (auto v = take(*s_)) return std::move(*v);
        return tl::unexpected(s_->senders == 0 ? TryRecvError::disconnected : TryRecvError::empty);
    }

    // Refuses further sends; what is buffered can still be received.
    void close() {
        std::lock_guard lock(s_->m);
        s_->close_receiving();
    }

private:
    static std::optional<T> take(detail::QueueState<T>& s) {
        if (s.buffer.empty()) return std::nullopt;
        std::optional<T> v(std::move(s.buffer.front()));
        s.buffer.pop_front();
        s.admit_sender();
        return v;
    }

    std::shared_ptr<detail::QueueState<T>> s_;
};

// A queue holding at most `capacity` (>= 1) values.
template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_queue(std::size_t capacity) {
    if (capacity == 0) throw std::invalid_argument("queue capacity must be at least 1");
    auto s = std::make_shared<detail::QueueState<T>>(capacity);
    return {QueueSender<T>(s), QueueReceiver<T>(s)};
}

}  // namespace velder::runtime
