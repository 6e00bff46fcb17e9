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

asio::awaitable<EventQueue::Locked> EventQueue::lock() {
    runtime::AsyncMutexGuard guard = co_await mutex_.lock();
    co_return Locked(std::move(guard), texts_);
}

std::optional<EventQueue::Locked> EventQueue::try_lock() {
    auto guard = mutex_.try_lock();
    if (!guard) return std::nullopt;
    return Locked(std::move(*guard), texts_);
}

asio::awaitable<bool> EventQueue::over_limit() {
    auto locked = co_await lock();
    const std::size_t max = max_events();
    const bool over = locked.texts().size() > max;
    if (over) VELDER_LOG_ERROR(kEventSendingLogTarget, "Reached event queue memory boundary of {}", max);
    co_return over;
}

asio::awaitable<void> EventQueue::queue_events(std::vector<std::string> events) {
    // Test and append are two lock sections: producers that pass the test
    // together all append.
    if (co_await over_limit()) co_return;
    auto locked = co_await lock();
    auto& texts = locked.texts();
    texts.insert(texts.end(), std::make_move_iterator(events.begin()), std::make_move_iterator(events.end()));
    VELDER_LOG_DEBUG(kEventSendingLogTarget, "Event queue has {} events.", texts.size());
}

asio::awaitable<void> EventQueue::queue_event(std::string event) {
    if (co_await over_limit()) co_return;
    auto locked = co_await lock();
    locked.texts().push_back(std::move(event));
    VELDER_LOG_DEBUG(kEventSendingLogTarget, "Event queue has {} events.", locked.texts().size());
}

}  // namespace velder::proxy
