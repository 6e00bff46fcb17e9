#include "runtime/deadline.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/execution/context_as.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>

#include "runtime/task_executor.hpp"

namespace velder::runtime {

namespace asio = boost::asio;

namespace {
constexpr Clock::time_point kNever = Clock::time_point::max();

asio::execution_context& context_of(const asio::any_io_executor& ex) {
    return asio::query(ex, asio::execution::context_as<asio::execution_context&>);
}
}  // namespace

// Shared with the watchdog's pending wait, which may outlive the Deadline.
// The lock orders the operations, the watchdog and the destructor, which may
// run on different threads when the object changes hands (a pooled
// connection taken by another task).
struct Deadline::State {
    State(const asio::any_io_executor& ex, std::function<void()> action)
        : timer(ex), on_expiry(std::move(action)) {}

    std::mutex m;
    asio::steady_timer timer;
    asio::any_io_executor bound;         // where the pending wait's handler runs
    bool bound_one_thread = false;       // `bound`'s context is run by one thread
    std::array<Clock::time_point, 2> due{kNever, kNever};
    Clock::time_point wait_until = kNever;
    std::uint64_t generation = 0;        // of the current wait: an older one's wake-up is ignored
    bool waiting = false;
    // Written under the lock, once; read without it by expired(), as it
    // only ever turns true.
    std::atomic<bool> expired{false};
    bool alive = true;
    std::function<void()> on_expiry;

    Clock::time_point earliest() const noexcept { return std::min(due[0], due[1]); }
};

Deadline::Deadline(std::function<void()> on_expiry) : on_expiry_(std::move(on_expiry)) {}

Deadline::~Deadline() {
    if (!state_) return;
    std::lock_guard lock(state_->m);
    state_->alive = false;
    state_->timer.cancel();
}

bool Deadline::arm(Slot slot, const asio::any_io_executor& ex, Clock::duration limit) {
    if (!state_) state_ = std::make_shared<State>(ex, std::move(on_expiry_));
    const Clock::time_point now = Clock::now();
    const Clock::time_point due = limit >= kNever - now ? kNever : now + limit;
    State& s = *state_;
    std::lock_guard lock(s.m);
    if (s.expired.load(std::memory_order_relaxed)) return false;
    s.due[static_cast<std::size_t>(slot)] = due;
    if (due == kNever) return true;
    // A wait that wakes no later checks this due time too, if its handler
    // cannot run beside this operation's coroutine: it runs on this
    // executor, or on another of a context that only one thread runs (a
    // pooled connection is armed by a different task at every request; moving
    // the wait each time would cancel and restart the timer).
    if (s.waiting && s.wait_until <= due &&
        (s.bound == ex || (s.bound_one_thread && &context_of(s.bound) == &context_of(ex))))
        return true;
    start_wait(state_, ex, s.earliest());
    return true;
}

bool Deadline::disarm(Slot slot) {
    if (!state_) return false;
    std::lock_guard lock(state_->m);
    state_->due[static_cast<std::size_t>(slot)] = kNever;
    return state_->expired.load(std::memory_order_relaxed);
}

bool Deadline::expired() const { return state_ && state_->expired.load(std::memory_order_acquire); }

// Under the state's lock. Moving the expiry cancels a pending wait, whose
// wake-up then finds a newer generation and does nothing.
void Deadline::start_wait(const std::shared_ptr<State>& state, const asio::any_io_executor& ex, Clock::time_point at) {
    State& s = *state;
    if (s.bound != ex) {
        s.bound = ex;
        s.bound_one_thread = detail::OneThreadSerial::fits(context_of(ex));
    }
    s.wait_until = at;
    s.waiting = true;
    const std::uint64_t generation = ++s.generation;
    s.timer.expires_at(at);
    s.timer.async_wait(asio::bind_executor(
        ex, [state, generation](const boost::system::error_code&) { on_wake(state, generation); }));
}

void Deadline::on_wake(const std::shared_ptr<State>& state, std::uint64_t generation) {
    State& s = *state;
    std::lock_guard lock(s.m);
    if (!s.alive || s.expired.load(std::memory_order_relaxed) || generation != s.generation) return;
    s.waiting = false;
    const Clock::time_point next = s.earliest();
    if (next == kNever) return;  // nothing runs: the next operation starts a wait
    if (next <= Clock::now()) {
        s.expired.store(true, std::memory_order_release);
        s.on_expiry();
        return;
    }
    start_wait(state, s.bound, next);
}

}  // namespace velder::runtime
