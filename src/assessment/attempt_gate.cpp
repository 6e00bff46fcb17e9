#include "assessment/attempt_gate.hpp"

#include <chrono>

#include "assessment/state_generation.hpp"

namespace velder::assessment {

bool attempt_is_due(const AttemptBackoff& gate, runtime::Clock::time_point now) {
    if (!gate.last_attempt || gate.last_attempt_succeeded) return true;
    const auto elapsed = now > *gate.last_attempt ? now - *gate.last_attempt : runtime::Clock::duration::zero();
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
    return types::Delay::from_nanos(static_cast<std::uint64_t>(nanos)) >= gate.backoff.current;
}

void record_attempt(AttemptBackoff& gate, bool succeeded, runtime::Clock::time_point now) {
    if (succeeded) {
        gate.backoff.reset();
    } else if (gate.last_attempt && !gate.last_attempt_succeeded) {
        types::next_backoff_delay(gate.backoff);
    }
    gate.last_attempt = now;
    gate.last_attempt_succeeded = succeeded;
}

boost::asio::awaitable<bool> AttemptGate::is_due() {
    auto guard = co_await lock_.read();
    co_return attempt_is_due(state_, clock_());
}

std::optional<bool> AttemptGate::try_is_due() {
    auto guard = lock_.try_read();
    if (!guard) return std::nullopt;
    return attempt_is_due(state_, clock_());
}

std::optional<AttemptBackoff> AttemptGate::try_state() {
    auto guard = lock_.try_read();
    if (!guard) return std::nullopt;
    return state_;
}

boost::asio::awaitable<void> AttemptGate::record(bool succeeded) {
    auto guard = co_await lock_.write();
    bump_state_generation();
    record_attempt(state_, succeeded, clock_());
}

boost::asio::awaitable<AttemptBackoff> AttemptGate::snapshot() {
    auto guard = co_await lock_.read();
    co_return state_;
}

}  // namespace velder::assessment
