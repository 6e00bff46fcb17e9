#pragma once
// The process-wide in-memory queue of access events waiting to be reported,
// oldest first, behind one asynchronous mutex.
//
//   std::shared_ptr<EventQueue> q = event_queue();   // the process-wide queue
//   co_await q->queue_event(text);                    // dropped while the queue is over its maximum
//
// The bound is checked before the append, in its own lock section, and with
// "greater than": a queue of exactly the maximum still takes one more text or
// one more whole batch, and producers admitted together may all append. So
// the queue can overshoot the maximum by one admission round; once over, it
// refuses everything until the reporting task has taken texts out.
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "proxy/events/event_queuing.hpp"
#include "runtime/mutex.hpp"

namespace velder::proxy {

inline constexpr std::size_t kDefaultMaxEvents = 170000;

class EventQueue final : public EventQueuing {
public:
    // The texts, reachable only while the queue's lock is held.
    class Locked {
    public:
        Locked(runtime::AsyncMutexGuard guard, std::deque<std::string>& texts) noexcept
            : guard_(std::move(guard)), texts_(&texts) {}
        std::deque<std::string>& texts() noexcept { return *texts_; }
        void unlock() noexcept { guard_.unlock(); }

    private:
        runtime::AsyncMutexGuard guard_;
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

    boost::asio::awaitable<Locked> lock();
    // Empty when the lock is held elsewhere.
    std::optional<Locked> try_lock();

private:
    const std::optional<std::size_t> max_events_;
    runtime::AsyncMutex mutex_;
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
