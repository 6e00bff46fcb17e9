#pragma once
// One bound for the request bodies HTTP/2 server connections hold, shared
// by all of them (any thread). A session reserves here the DATA it holds
// for readers beyond the protocol's initial connection window, which is its
// own (see H2Session): within the bound it gives credit as bytes arrive, so
// stalled readers on a connection leave the others going; beyond it, only
// what its own readers free comes back, and sessions still short are woken,
// oldest first, as others give back. A session may also reserve credit it
// gives ahead of its peer's DATA (see H2Session), only while the bound has
// room to spare, and gives it back once its uploads are over. A peer that
// later sends against what it was left, while the bound is taken, is still
// read: the session overdraws (overdraw()), at most a stream window's worth,
// and resets a stream that would take it further. What all connections hold
// thus stays within the bound plus the initial window and that overdraft of
// each.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

namespace velder::http {

class H2BufferBudget {
public:
    // `buffered` counts the DATA held for readers (a gauge); null: counted
    // here only.
    explicit H2BufferBudget(std::size_t bound, std::atomic<std::int64_t>* buffered = nullptr);
    H2BufferBudget(const H2BufferBudget&) = delete;
    H2BufferBudget& operator=(const H2BufferBudget&) = delete;

    std::size_t bound() const noexcept { return bound_; }
    // Reserved across all sessions.
    std::size_t reserved() const noexcept { return reserved_.load(std::memory_order_relaxed); }
    // DATA held for readers across all sessions.
    std::int64_t buffered() const noexcept { return buffered_->load(std::memory_order_relaxed); }

    // Reserves up to `want` bytes, as far as the total stays within the
    // bound less `leave`. What was reserved.
    std::size_t take(std::size_t want, std::size_t leave = 0) noexcept;
    // Reserves `bytes` whatever the bound: the reserved total may pass it
    // (and nobody takes more until it is back within).
    void overdraw(std::size_t bytes) noexcept;
    // Gives back reserved bytes; sessions waiting for room are woken.
    void give(std::size_t bytes);
    // Wakes sessions waiting for room, as give() does, when there is room:
    // a woken session that took less than it was woken for (or ended
    // before it took any) passes the rest on.
    void pass_on();
    void add_buffered(std::int64_t bytes) noexcept { buffered_->fetch_add(bytes, std::memory_order_relaxed); }

    // `wake` runs once (on the thread that gives room back, without any
    // lock held here) when room may have come for `want` bytes; a session
    // still short asks again. A ticket, for cancel(); none when there is
    // room already (take again).
    std::optional<std::uint64_t> wait(std::size_t want, std::function<void()> wake);
    void cancel(std::uint64_t ticket);

    // `hook` runs (on the thread that gives back) each time the reserved
    // total has fallen `step` bytes below its highest level since the hook
    // last ran: a large release, after which memory may go back to the
    // system. Set before the budget is shared.
    void on_large_release(std::size_t step, std::function<void()> hook);

private:
    struct Waiter {
        std::uint64_t ticket;
        std::size_t want;
        std::function<void()> wake;
    };

    const std::size_t bound_;
    std::atomic<std::size_t> reserved_{0};
    std::atomic<std::size_t> peak_{0};  // highest reserved since the release hook last ran
    std::size_t release_step_ = 0;
    std::function<void()> release_hook_;
    std::atomic<std::int64_t> own_buffered_{0};
    std::atomic<std::int64_t>* const buffered_;
    std::atomic<std::size_t> waiting_{0};
    std::mutex m_;
    std::deque<Waiter> waiters_;
    std::uint64_t next_ticket_ = 1;
};

}  // namespace velder::http
