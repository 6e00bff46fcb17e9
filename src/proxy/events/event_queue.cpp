#include "proxy/events/event_queue.hpp"

#include <ctime>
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

// The refusal counter slot of the calling thread: threads take slots in
// turn as they first refuse. Out of line, as a thread_local must be read
// from coroutines (runtime.hpp).
[[gnu::noinline]] std::size_t refusal_slot_of_this_thread() noexcept {
    static std::atomic<std::size_t> next{0};
    thread_local const std::size_t mine = next.fetch_add(1, std::memory_order_relaxed);
    return mine;
}

}  // namespace

std::chrono::nanoseconds refusal_clock_now() noexcept {
    // The coarse clock (a few milliseconds' resolution) reads without a
    // system call and is plenty for spacing lines by a second.
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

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

void EventQueue::wait_for_copies() const noexcept {
    // Copies run without the lock but were counted under it; with the lock
    // held no new one starts, and those under way take well under a
    // microsecond each.
    while (copying_.load(std::memory_order_acquire) != 0) cpu_relax();
}

EventQueue::Locked EventQueue::lock_now() {
    lock_.lock();
    wait_for_copies();
    return Locked(*this);
}

asio::awaitable<EventQueue::Locked> EventQueue::lock() { co_return lock_now(); }

std::optional<EventQueue::Locked> EventQueue::try_lock() {
    if (!lock_.try_lock()) return std::nullopt;
    wait_for_copies();
    return Locked(*this);
}

bool EventQueue::over() const noexcept { return length_.load(std::memory_order_acquire) > max_events(); }

void EventQueue::refuse(std::size_t count) noexcept {
    if (count != 0)
        refused_[refusal_slot_of_this_thread() % kRefusalSlots].refused.fetch_add(count, std::memory_order_relaxed);
    const std::int64_t now = clock_().count();
    std::int64_t due = next_line_at_.load(std::memory_order_relaxed);
    if (now < due) return;
    // One of the refusing threads wins the line; the others only counted.
    const auto interval = std::chrono::duration_cast<std::chrono::nanoseconds>(kRefusalLineInterval).count();
    if (!next_line_at_.compare_exchange_strong(due, now + interval, std::memory_order_relaxed)) return;
    std::uint64_t refused = 0;
    for (auto& slot : refused_) refused += slot.refused.exchange(0, std::memory_order_relaxed);
    if (refused == 0) return;
    VELDER_LOG_ERROR(kEventSendingLogTarget,
                     "Reached event queue memory boundary of {}; {} events refused since the last such line",
                     max_events(), refused);
}

void EventQueue::appended(std::size_t length) const {
    VELDER_LOG_DEBUG(kEventSendingLogTarget, "Event queue has {} events.", length);
}

asio::awaitable<bool> EventQueue::over_limit() { co_return over(); }

bool EventQueue::refuse_if_full() noexcept {
    if (!over()) return false;
    refuse(1);
    return true;
}

asio::awaitable<void> EventQueue::queue_events(std::vector<std::string> events) {
    // Test and append are apart: producers that pass the test together all append.
    if (over()) {
        refuse(events.size());
        co_return;
    }
    std::size_t length = 0;
    {
        auto locked = lock_now();
        auto& texts = locked.texts();
        texts.append(events.begin(), events.end());
        length = texts.size();
    }
    appended(length);
}

void EventQueue::queue_event_now(std::string_view event) {
    if (over()) {
        refuse(1);
        return;
    }
    // The lock is held only to count the text and take its place; the copy
    // is made after it is released (every reader waits for it), and a new
    // block is mapped with the lock released too.
    char* place = nullptr;
    std::size_t length = 0;
    {
        lock_.lock();
        Locked locked(*this);
        place = locked.texts().reserve_back_now(event.size());
        if (place != nullptr) {
            copying_.fetch_add(1, std::memory_order_relaxed);
            length = locked.texts().size();
        }
    }
    std::optional<EventTexts::Room> room;  // unmapped after the lock, if another producer made room meanwhile
    if (place == nullptr) {
        room.emplace(EventTexts::room_for(event.size()));
        lock_.lock();
        Locked locked(*this);
        place = locked.texts().reserve_back(event.size(), *room);
        copying_.fetch_add(1, std::memory_order_relaxed);
        length = locked.texts().size();
    }
    EventTexts::fill(place, event);
    copying_.fetch_sub(1, std::memory_order_release);
    appended(length);
}

asio::awaitable<void> EventQueue::queue_event(std::string event) {
    queue_event_now(event);
    co_return;
}

}  // namespace velder::proxy
