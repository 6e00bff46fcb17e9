#pragma once
// Attempt gates: after a step failed, its next attempt waits 1 s, then 2, 4,
// ... up to 60 s while it keeps failing; after a success every check is due
// (the step's cache cell normally answers first).
//
//   if (!(co_await gate.is_due())) co_return std::nullopt;   // no log line
//   auto value = co_await attempt();                          // no lock held
//   co_await gate.record(value.has_value());
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "assessment/boxed_error.hpp"
#include "runtime/rw_lock.hpp"
#include "runtime/time.hpp"
#include "types/backoff.hpp"

namespace velder::assessment {

struct AttemptBackoff {
    types::Backoff backoff =
        types::Backoff::start(types::Delay::from_secs(1), types::Delay::from_secs(60), 2);
    std::optional<runtime::Clock::time_point> last_attempt;
    bool last_attempt_succeeded = false;
};

// Due when never tried, after a success, or once the current delay has passed
// since the last failure (equality counts; a last attempt in the future
// counts as no time elapsed).
bool attempt_is_due(const AttemptBackoff& gate, runtime::Clock::time_point now);
// Only a failure that follows a failure grows the delay; a success resets it.
void record_attempt(AttemptBackoff& gate, bool succeeded, runtime::Clock::time_point now);

// A gate behind its own asynchronous read-write lock, read on `clock`.
class AttemptGate {
public:
    explicit AttemptGate(MonotonicClock clock) : clock_(std::move(clock)) {}
    AttemptGate(const AttemptGate&) = delete;
    AttemptGate& operator=(const AttemptGate&) = delete;

    boost::asio::awaitable<bool> is_due();
    // The same without waiting; none when the lock is busy now.
    std::optional<bool> try_is_due();
    // The state without waiting (none when the lock is busy now), and whether
    // that state is due now: a memo judges again while the state generation
    // (assessment/state_generation.hpp) stays.
    std::optional<AttemptBackoff> try_state();
    bool due_now(const AttemptBackoff& state) const { return attempt_is_due(state, clock_()); }
    boost::asio::awaitable<void> record(bool succeeded);
    // A copy of the state (tests).
    boost::asio::awaitable<AttemptBackoff> snapshot();

private:
    runtime::AsyncRwLock lock_;
    AttemptBackoff state_;
    MonotonicClock clock_;
};

}  // namespace velder::assessment
