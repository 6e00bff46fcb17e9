#include "proxy/events/event_queue.hpp"

#include <algorithm>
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

constexpr std::size_t kNoFlag = kProducerFlags;

// Which copy flag of every queue belongs to the thread: taken at the
// thread's first copy, given back when it ends.
std::atomic<bool> flag_taken[kProducerFlags];

struct FlagIndex {
    std::size_t index = kNoFlag;
    bool* gone;
    explicit FlagIndex(bool* gone_flag) noexcept : gone(gone_flag) {
        for (std::size_t i = 0; i < kProducerFlags; ++i) {
            if (!flag_taken[i].exchange(true, std::memory_order_acquire)) {
                index = i;
                break;
            }
        }
    }
    ~FlagIndex() {
        *gone = true;
        if (index != kNoFlag) flag_taken[index].store(false, std::memory_order_release);
    }
    FlagIndex(const FlagIndex&) = delete;
    FlagIndex& operator=(const FlagIndex&) = delete;
};

// Out of line, as every thread_local of this code base. A thread whose
// index has been given back (an event queued from its exit) has none.
[[gnu::noinline]] std::size_t producer_flag_index() noexcept {
    thread_local bool gone = false;  // trivial: readable after the index's end
    if (gone) return kNoFlag;
    thread_local FlagIndex flag(&gone);
    return flag.index;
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

void EventQueue::wait_for_copies() const noexcept {
    // Copies run without the lock but were marked under it; with the lock
    // held no new one starts, and those under way take well under a
    // microsecond each.
    while (copying_.load(std::memory_order_acquire) != 0) cpu_relax();
    for (const CopyFlag& flag : copy_flags_) {
        while (flag.copying.load(std::memory_order_acquire) != 0) cpu_relax();
    }
}

std::atomic<std::uint32_t>* EventQueue::copy_started() noexcept {
    const std::size_t index = producer_flag_index();
    if (index == kNoFlag) {
        copying_.fetch_add(1, std::memory_order_relaxed);
        return nullptr;
    }
    // Only this thread writes its flag, and a copy never nests in another.
    copy_flags_[index].copying.store(1, std::memory_order_relaxed);
    return &copy_flags_[index].copying;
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

bool EventQueue::max_is_final() const noexcept { return max_events_.has_value() || max_events_cell().get() != nullptr; }

void EventQueue::publish_state() noexcept {
    // Final or not is read before the maximum: one set in between is then
    // judged again by the next check.
    const bool final = max_is_final();
    const std::uint8_t state = (texts_.size() > max_events() ? kOver : 0) | (final ? kFinal : 0);
    // Written only when it changes: every producer reads it.
    if (state_.load(std::memory_order_relaxed) != state) state_.store(state, std::memory_order_release);
}

bool EventQueue::over() noexcept {
    std::uint8_t state = state_.load(std::memory_order_acquire);
    if ((state & kFinal) == 0 && max_is_final()) {
        // The process-wide maximum was set since the state was judged: judged
        // again (once), so that the check agrees with the texts' count.
        lock_now();
        state = state_.load(std::memory_order_acquire);
    }
    return (state & kOver) != 0;
}

void EventQueue::refuse(std::size_t count) noexcept {
    const auto refused = refusal_lines_.count(count);
    if (!refused) return;
    VELDER_LOG_ERROR(kEventSendingLogTarget,
                     "Reached event queue memory boundary of {}; {} events refused since the last such line",
                     max_events(), *refused);
}

std::size_t EventQueue::fill_mark() const { return std::max<std::size_t>(1, max_events() / 4); }

void EventQueue::appended(std::size_t length, std::size_t added) {
    VELDER_LOG_DEBUG(kEventSendingLogTarget, "Event queue has {} events.", length);
    // Only the append that crosses it signals: a queue that stays full
    // costs its producers nothing more.
    const std::size_t mark = fill_mark();
    if (length >= mark && length - added < mark) filled_.notify_one();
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
    appended(length, events.size());
}

void EventQueue::queue_batch_now(const controlplane::EventBatchFrame& batch) {
    if (batch.empty()) return;
    if (over()) {
        refuse(batch.size());
        return;
    }
    std::size_t length = 0;
    {
        auto locked = lock_now();
        auto& texts = locked.texts();
        for (std::size_t i = 0; i < batch.size(); ++i)
            texts.push_back(batch.text(i), batch.canonical(i) ? EventTextForm::canonical : EventTextForm::unchecked);
        length = texts.size();
    }
    appended(length, batch.size());
}

void EventQueue::release_idle_blocks(Locked& locked, std::chrono::steady_clock::time_point now) noexcept {
    // The first look only starts the count of the spares taken.
    if (spares_checked_ != std::chrono::steady_clock::time_point{} && now - spares_checked_ < kIdleSpareRelease)
        return;
    spares_checked_ = now;
    locked.texts().release_idle_spares();
}

void EventQueue::take_large_block(EventTexts::Room room) {
    // Declared before the lock: what the room holds then is unmapped after it.
    EventTexts::Room left = std::move(room);
    auto locked = lock_now();
    locked.texts().replace_small_spare(left);
}

void EventQueue::queue_event_now(std::string_view event, EventTextForm form) {
    if (over()) {
        refuse(1);
        return;
    }
    // The lock is held only to count the text and take its place; the copy
    // is made after it is released (every reader waits for it), and a new
    // block is mapped with the lock released too.
    char* place = nullptr;
    std::size_t length = 0;
    std::atomic<std::uint32_t>* mark = nullptr;
    bool maps_block = false;
    {
        lock_.lock();
        Locked locked(*this);
        place = locked.texts().reserve_back_now(event.size());
        if (place != nullptr) {
            mark = copy_started();
            length = locked.texts().size();
        } else {
            maps_block = !std::exchange(block_mapping_, true);
        }
    }
    std::optional<EventTexts::Room> room;  // unmapped after the lock if neither used nor kept
    if (place == nullptr) {
        // Producers meet the end of a block together. One maps the next
        // standard block (its 512 pages cleared: hundreds of microseconds);
        // the others take a small block each meanwhile rather than map
        // standard ones of which all but one would be given back.
        try {
            room.emplace(maps_block ? EventTexts::room_for(event.size()) : EventTexts::small_room_for(event.size()));
        } catch (...) {
            if (maps_block) {
                lock_.lock();
                Locked locked(*this);
                block_mapping_ = false;
            }
            throw;
        }
        lock_.lock();
        Locked locked(*this);
        if (maps_block) block_mapping_ = false;
        place = locked.texts().reserve_back(event.size(), *room);
        locked.texts().keep_spare(*room);
        mark = copy_started();
        length = locked.texts().size();
    }
    EventTexts::fill(place, event, form);
    if (mark != nullptr) {
        mark->store(0, std::memory_order_release);
    } else {
        copying_.fetch_sub(1, std::memory_order_release);
    }
    appended(length, 1);
}

asio::awaitable<void> EventQueue::queue_event(std::string event) {
    queue_event_now(event);
    co_return;
}

}  // namespace velder::proxy
