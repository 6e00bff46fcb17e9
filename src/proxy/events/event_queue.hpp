#pragma once
// The process-wide in-memory queue of access events waiting to be reported,
// oldest first, behind one short lock.
//
//   std::shared_ptr<EventQueue> q = event_queue();   // the process-wide queue
//   co_await q->queue_event(text);                    // dropped while the queue is over its maximum
//
// The bound is checked before the append, in its own lock section, and with
// "greater than": a queue of exactly the maximum still takes one more text or
// one more whole batch, and producers admitted together may all append. So
// the queue can overshoot the maximum by one admission round; once over, it
// refuses everything until the reporting task has taken texts out.
//
// Every proxied request queues its events here, from every worker thread:
// the lock is a plain blocking one, held only for a few moves of a text (an
// asynchronous mutex handed over between workers cost a wake-up of another
// thread per event). So it is never held across a co_await. It is not tied
// to a thread: a guard may be released on another thread than the one that
// took it. Taking and releasing it free costs no system call (a semaphore's
// release wakes through the kernel every time).
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <atomic>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "proxy/events/event_queuing.hpp"

namespace velder::proxy {

inline constexpr std::size_t kDefaultMaxEvents = 170000;

// A lock for sections of a few instructions: taken with one atomic exchange,
// a waiter yields its thread until it is free.
class ShortLock {
public:
    void lock() noexcept {
        while (taken_.exchange(true, std::memory_order_acquire)) std::this_thread::yield();
    }
    bool try_lock() noexcept { return !taken_.exchange(true, std::memory_order_acquire); }
    void unlock() noexcept { taken_.store(false, std::memory_order_release); }

private:
    std::atomic<bool> taken_{false};
};

class EventQueue final : public EventQueuing {
public:
    // The texts, reachable only while the queue's lock is held.
    class Locked {
    public:
        Locked(ShortLock& lock, std::deque<std::string>& texts) noexcept : lock_(&lock), texts_(&texts) {}
        Locked(Locked&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)), texts_(o.texts_) {}
        Locked& operator=(Locked&&) = delete;
        Locked(const Locked&) = delete;
        Locked& operator=(const Locked&) = delete;
        ~Locked() { unlock(); }

        std::deque<std::string>& texts() noexcept { return *texts_; }
        void unlock() noexcept {
            if (lock_ != nullptr) std::exchange(lock_, nullptr)->unlock();
        }

    private:
        ShortLock* lock_;
        std::deque<std::string>* texts_;
    };

    // Without a maximum of its own the queue reads the process-wide one
    // (event_queue_max_events()) at every check.
    explicit EventQueue(std::optional<std::size_t> max_events = std::nullopt) : max_events_(max_events) {}

    boost::asio::awaitable<void> queue_events(std::vector<std::string> events) override;
    boost::asio::awaitable<void> queue_event(std::string event) override;

    // True when the queue holds more texts than its maximum; logs the
    // refusal line then.
    boost::asio::awaitable<bool> over_limit();
    std::size_t max_events() const;

    // Takes the lock (waiting for it, if need be, without suspending).
    boost::asio::awaitable<Locked> lock();
    Locked lock_now();
    // Empty when the lock is held elsewhere.
    std::optional<Locked> try_lock();

private:
    const std::optional<std::size_t> max_events_;
    ShortLock lock_;
    std::deque<std::string> texts_;
};

// A new handle to the process-wide queue, created empty on first use.
std::shared_ptr<EventQueue> event_queue();

// The process-wide maximum: set once at start-up from `max_events`; a second
// set fails and gives the value back. Reads give kDefaultMaxEvents until then.
tl::expected<void, std::size_t> set_event_queue_max_events(std::size_t max_events);
std::size_t event_queue_max_events();

// over_limit() of the process-wide queue.
boost::asio::awaitable<bool> event_queue_over_limit();

}  // namespace velder::proxy
