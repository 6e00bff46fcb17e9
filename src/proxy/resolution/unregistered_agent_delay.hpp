#pragma once
// Holding workload requests back briefly while the agent is not yet
// registered, so that registration has a chance to finish first. Asked once
// per HTTP request; it never refuses one.
//
//   auto delay = new_unregistered_agent_handler();
//   co_await delay->delay_if_unregistered();
//
// A request waits `registration_buffer` milliseconds when the agent is
// unregistered and fewer than `unregistered_delay_window` whole seconds have
// passed since the first request that found it unregistered (the window
// starts with that request, not with the process).
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/time.hpp"

namespace velder::proxy {

class UnregisteredAgentOperations {
public:
    virtual ~UnregisteredAgentOperations() = default;
    virtual boost::asio::awaitable<bool> is_registered() = 0;
    // Whether the agent is registered, when that is known without waiting;
    // none otherwise (is_registered then tells).
    virtual std::optional<bool> is_registered_now() { return std::nullopt; }
    virtual boost::asio::awaitable<void> delay() = 0;
    virtual bool is_within_delay_window() = 0;
};

class UnregisteredAgentHandling {
public:
    virtual ~UnregisteredAgentHandling() = default;
    // Completes when the request may go on.
    virtual boost::asio::awaitable<void> delay_if_unregistered() = 0;
    // True when the request may go on at once: delay_if_unregistered would
    // complete without waiting or writing anything. False when it must be
    // awaited.
    virtual bool may_go_now() { return false; }
};

// The handler: asks whether the agent is registered, and only when it is
// not, whether the window is open; then delays.
class UnregisteredAgentHandler final : public UnregisteredAgentHandling {
public:
    explicit UnregisteredAgentHandler(std::unique_ptr<UnregisteredAgentOperations> operations)
        : operations_(std::move(operations)) {}
    boost::asio::awaitable<void> delay_if_unregistered() override;
    // Registered, as far as is known without waiting.
    bool may_go_now() override;

private:
    std::unique_ptr<UnregisteredAgentOperations> operations_;
};

// The production operations: the registration check of the control-plane
// state, the options, the process-wide window start.
std::unique_ptr<UnregisteredAgentOperations> new_unregistered_agent_operations();
// A handler over the production operations.
std::shared_ptr<UnregisteredAgentHandling> new_unregistered_agent_handler();

// The instant the delay window opened: set by the first test, never again.
class DelayWindowStart {
public:
    // Sets the start to `now` on the first call; true while fewer than
    // `window_secs` whole seconds have passed since it (0 when the clock
    // reads earlier than the start).
    bool is_within(runtime::Clock::time_point now, std::uint64_t window_secs);
    std::optional<runtime::Clock::time_point> start() const;

private:
    mutable std::mutex m_;
    std::optional<runtime::Clock::time_point> start_;
};

// The process-wide window start.
DelayWindowStart& unregistered_delay_window_start();

// The production delay: one info line, then `millis` of sleep (none for 0).
boost::asio::awaitable<void> delay_unregistered_request(std::uint64_t millis);

}  // namespace velder::proxy
