#pragma once
// How the shutdown handler talks to the platform's service manager.
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "app/agent_error.hpp"
#include "runtime/mutex.hpp"

namespace velder::app {

class ShutdownHandlerStrategy {
public:
    virtual ~ShutdownHandlerStrategy() = default;

    // Completes once the platform has asked the agent to stop, after
    // acknowledging the request to it.
    virtual boost::asio::awaitable<AgentResult> shutdown_received() = 0;

    // The platform's final report once the shutdown work is done.
    virtual boost::asio::awaitable<AgentResult> on_exit() = 0;

    // Tells the platform that the stop is still making progress, so that
    // it waits longer before it ends the process. Nothing by default.
    virtual boost::asio::awaitable<AgentResult> stop_progress() { co_return AgentResult{}; }
};

// A strategy behind an asynchronous lock, shared. The shutdown handler holds
// the lock for as long as it runs, so the strategy never serves two callers
// at once.
struct LockedShutdownStrategy {
    explicit LockedShutdownStrategy(std::shared_ptr<ShutdownHandlerStrategy> s) : strategy(std::move(s)) {}

    runtime::AsyncMutex mutex;
    std::shared_ptr<ShutdownHandlerStrategy> strategy;
};

using SharedShutdownStrategy = std::shared_ptr<LockedShutdownStrategy>;

inline SharedShutdownStrategy share_shutdown_strategy(std::shared_ptr<ShutdownHandlerStrategy> strategy) {
    return std::make_shared<LockedShutdownStrategy>(std::move(strategy));
}

}  // namespace velder::app
