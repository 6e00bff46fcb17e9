#include "proxy/events/event_queue.hpp"

#include <iterator>
#include <utility>

#include "logging/log.hpp"
#include "runtime/once_cell.hpp"

namespace velder::proxy {

namespace asio = boost::asio;

namespace {

runtime::OnceCell<std::size_t>& max_events_cell() {
    static runtime::OnceCell<std::size_t> cell;
    return cell;
}

}  // namespace

tl::expected<void, std::size_t> set_event_queue_max_events(std::size_t max_events) {
    return max_events_cell().set(max_events);
}

std::size_t event_queue_max_events() {
    const std::size_t* set = max_events_cell().get();
    return set ? *set : kDefaultMaxEvents;
}

std::shared_ptr<EventQueue> event_queue() {
    static const std::shared_ptr<EventQueue> queue = std::make_shared<EventQueue>();
    return queue;
}

asio::awaitable<bool> event_queue_over_limit() { co_return co_await event_queue()->over_limit(); }

std::size_t EventQueue::max_events() const { return max_events_ ? *max_events_ : event_queue_max_events(); }

EventQueue::Locked EventQueue::lock_now() {
    lock_.lock();
    return Locked(lock_, texts_);
}

asio::awaitable<EventQueue::Locked> EventQueue::lock() { co_return lock_now(); }

std::optional<EventQueue::Locked> EventQueue::try_lock() {
    if (!lock_.try_lock()) return std::nullopt;
    return Locked(lock_, texts_);
}

namespace {

// The test of over_limit, on a locked queue; logs the refusal line.
bool over(EventQueue::Locked& locked, std::size_t max) {
    const bool is_over = locked.texts().size() > max;
    if (is_over) VELDER_LOG_ERROR(kEventSendingLogTarget, "Reached event queue memory boundary of {}", max);
    return is_over;
}

}  // namespace

asio::awaitable<bool> EventQueue::over_limit() {
    auto locked = lock_now();
    co_return over(locked, max_events());
}

asio::awaitable<void> EventQueue::queue_events(std::vector<std::string> events) {
    // Test and append are two lock sections: producers that pass the test
    // together all append.
    {
        auto locked = lock_now();
        if (over(locked, max_events())) co_return;
    }
    std::size_t size = 0;
    {
        auto locked = lock_now();
        auto& texts = locked.texts();
        texts.insert(texts.end(), std::make_move_iterator(events.begin()), std::make_move_iterator(events.end()));
        size = texts.size();
    }
    VELDER_LOG_DEBUG(kEventSendingLogTarget, "Event queue has {} events.", size);
}

asio::awaitable<void> EventQueue::queue_event(std::string event) {
    {
        auto locked = lock_now();
        if (over(locked, max_events())) co_return;
    }
    std::size_t size = 0;
    {
        auto locked = lock_now();
        locked.texts().push_back(std::move(event));
        size = locked.texts().size();
    }
    VELDER_LOG_DEBUG(kEventSendingLogTarget, "Event queue has {} events.", size);
}

}  // namespace velder::proxy
