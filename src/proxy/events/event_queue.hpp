#pragma once
// The process-wide in-memory queue of access events waiting to be reported,
// oldest first, behind one short lock.
//
//   std::shared_ptr<EventQueue> q = event_queue();   // the process-wide queue
//   co_await q->queue_event(text);                    // dropped while the queue is over its maximum
//
// The bound is checked before the append, apart from it, and with "greater
// than": a queue of exactly the maximum still takes one more text or one
// more whole batch, and producers admitted together may all append. So the
// queue can overshoot the maximum by one admission round; once over, it
// refuses everything until the reporting task has taken texts out.
//
// Every proxied request queues its events here, from every worker thread.
// The check reads, without the lock, whether the queue was over its maximum
// when the lock was last released (kept beside the texts, and written only
// when that changes): a full queue refuses at the cost of a counter
// increment, and the refusals are reported in one error line at most every
// second, with how many events were refused since the previous one (a line
// per refusal would rotate the whole log history away within seconds under
// load). The lock
// (short_lock.hpp) is held only to count a text and take its place, never
// across a co_await; the text is copied into its place after the lock is
// released (whoever takes the lock to read waits for copies under way), and
// nothing is logged under it.
//
// The append that brings the queue to its fill mark (a quarter of the
// maximum) wakes the reporting task's idle wait: a busy agent's events go
// out as fast as the control plane takes them, long before the bound
// refuses any, while a quiet agent's wait for them in the usual rhythm.
//
// A full queue is the steady state under load (the reporter waits between
// rounds), so what every request touches stays apart: the over-maximum
// state (read by all, written only as the queue fills up or is drained), the
// time of the next refusal line and the refusal counters
// (logging/line_throttle.hpp). What every append writes under the lock (the
// lock and the texts' count) shares one cache line, which then moves between
// the workers once per append rather than once per field. A copy under way
// is marked in a flag of the producer's thread, on a line of its own: ending
// it is a plain store there rather than an atomic operation on a line the
// other workers write, which would also wait for the copy's stores to reach
// memory.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "controlplane/event_batch.hpp"
#include "logging/line_throttle.hpp"
#include "proxy/events/event_queuing.hpp"
#include "proxy/events/event_texts.hpp"
#include "proxy/events/short_lock.hpp"
#include "runtime/notify.hpp"

namespace velder::proxy {

inline constexpr std::size_t kDefaultMaxEvents = 170000;
// Threads that mark their copies in flags of their own; others share a counter.
inline constexpr std::size_t kProducerFlags = 64;
// Spares of the texts' blocks that no append took for this long go back to
// the system (EventTexts::release_idle_spares).
inline constexpr std::chrono::seconds kIdleSpareRelease{10};
// At most one "Reached event queue memory boundary of " line per this time.
inline constexpr std::chrono::seconds kRefusalLineInterval = logging::kDefaultLineInterval;

// The time the refusal lines are spaced by. Tests put their own here.
using RefusalClock = logging::ThrottleClock;
inline std::chrono::nanoseconds refusal_clock_now() noexcept { return logging::coarse_monotonic_now(); }

class EventQueue final : public EventQueuing {
public:
    // The texts, reachable only while the queue's lock is held; the queue's
    // length copy is brought up to date when it is released.
    class Locked {
    public:
        explicit Locked(EventQueue& queue) noexcept : queue_(&queue) {}
        Locked(Locked&& o) noexcept : queue_(std::exchange(o.queue_, nullptr)) {}
        Locked& operator=(Locked&&) = delete;
        Locked(const Locked&) = delete;
        Locked& operator=(const Locked&) = delete;
        ~Locked() { unlock(); }

        EventTexts& texts() noexcept { return queue_->texts_; }
        void unlock() noexcept {
            if (queue_ == nullptr) return;
            EventQueue* q = std::exchange(queue_, nullptr);
            q->publish_state();
            q->lock_.unlock();
        }

    private:
        EventQueue* queue_;
    };

    // Without a maximum of its own the queue reads the process-wide one
    // (event_queue_max_events()) at every check.
    explicit EventQueue(std::optional<std::size_t> max_events = std::nullopt, RefusalClock clock = refusal_clock_now)
        : max_events_(max_events), refusal_lines_(clock, kRefusalLineInterval) {}

    boost::asio::awaitable<void> queue_events(std::vector<std::string> events) override;
    boost::asio::awaitable<void> queue_event(std::string event) override;
    bool queues_at_once() const noexcept override { return true; }
    void queue_event_now(std::string_view event, EventTextForm form) override;
    void queue_event_now(std::string_view event) { queue_event_now(event, EventTextForm::unchecked); }
    bool refuse_if_full() noexcept override;
    // queue_events for the texts of a batch that was not sent, with the
    // forms they were queued with.
    void queue_batch_now(const controlplane::EventBatchFrame& batch);

    // The reporting task's turn (a producer never gives back a block the
    // texts held): the spares no append took in the last kIdleSpareRelease
    // go. Under the lock.
    void release_idle_blocks(Locked& locked, std::chrono::steady_clock::time_point now) noexcept;
    // Also the reporting task's: while a spare is in small pages
    // (EventTexts::has_small_spare), the task maps a block in large ones
    // (EventTexts::large_room) off its thread and hands it in here. It goes
    // in the place of a spare in small pages (unmapped after the lock), or
    // is kept as a spare.
    void take_large_block(EventTexts::Room room);

    // True when the queue holds more texts than its maximum.
    boost::asio::awaitable<bool> over_limit();
    std::size_t max_events() const;

    // A quarter of the maximum, at least 1: the length at which the queue
    // asks to be sent without waiting for the reporting task's rhythm.
    std::size_t fill_mark() const;
    // Signalled by the append that reaches the fill mark (one signal is
    // kept while nobody waits).
    runtime::Notify& filled() noexcept { return filled_; }

    // Takes the lock (waiting for it, if need be, without suspending).
    boost::asio::awaitable<Locked> lock();
    Locked lock_now();
    // Empty when the lock is held elsewhere.
    std::optional<Locked> try_lock();

private:
    bool over() noexcept;
    // The over-maximum state for the texts held now; under lock_.
    void publish_state() noexcept;
    // The maximum can no longer change: the queue's own, or the process-wide
    // one once set.
    bool max_is_final() const noexcept;
    void wait_for_copies() const noexcept;
    // Marks a copy under way for the calling thread (under lock_): its flag,
    // which it clears when the copy is done (a release store), or null when
    // the copy was counted in copying_.
    std::atomic<std::uint32_t>* copy_started() noexcept;
    // Counts `count` refused events; writes the line when its time has come.
    void refuse(std::size_t count) noexcept;
    // Logs the new length; signals filled() when the append of `added`
    // texts brought the queue from below its fill mark to it or beyond.
    void appended(std::size_t length, std::size_t added);

    static constexpr std::size_t kLine = 64;
    struct alignas(kLine) CopyFlag {
        std::atomic<std::uint32_t> copying{0};  // written by its thread only
    };
    // The bits of state_.
    static constexpr std::uint8_t kOver = 1;   // more texts than the maximum
    static constexpr std::uint8_t kFinal = 2;  // judged by a maximum that cannot change

    const std::optional<std::size_t> max_events_;
    alignas(kLine) ShortLock lock_;
    // Producers copying a text into its place, after releasing lock_, on
    // threads without a flag of their own (more than kProducerFlags).
    std::atomic<std::uint32_t> copying_{0};
    EventTexts texts_;  // under lock_; its count comes first, on lock_'s line
    alignas(kLine) std::atomic<std::uint8_t> state_{0};
    // The copies under way, by producer thread (producer_flag_index()).
    CopyFlag copy_flags_[kProducerFlags];
    // Refused events not reported in a line yet.
    logging::LineThrottle refusal_lines_;
    runtime::Notify filled_;
    // The reporting task's: when the spares were last looked at.
    std::chrono::steady_clock::time_point spares_checked_{};
    // A producer maps a standard block (under lock_): the others that find
    // no room meanwhile take small ones instead of mapping more.
    bool block_mapping_ = false;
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
