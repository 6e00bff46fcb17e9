#pragma once
// The service-control state that the shutdown handler owns after start-up:
// it waits for the service-stop message and makes the StopPending and
// Stopped reports.
#include <cstdint>
#include <memory>

#include "app/shutdown_handler_strategy.hpp"
#include "platform/service_control.hpp"
#include "platform/service_control_manager.hpp"

namespace velder::app {

class ServiceControlState final : public ShutdownHandlerStrategy {
public:
    ServiceControlState(platform::ServiceControlRegistration registration, platform::ServiceControlManager& scm)
        : registration_(std::move(registration)), scm_(scm) {}

    // Waits for a stop message, or for the channel to close (the control
    // handler is gone): either way a stop. Then reports StopPending
    // (checkpoint 1, wait hint 30 s).
    boost::asio::awaitable<AgentResult> shutdown_received() override;

    // Reports Stopped (checkpoint 2, exit code 0).
    boost::asio::awaitable<AgentResult> on_exit() override;

    // After StopPending only (a stop through /quit reports none): StopPending
    // again with the next checkpoint and the same wait hint, which the
    // service manager counts from now (systemd: EXTEND_TIMEOUT_USEC).
    boost::asio::awaitable<AgentResult> stop_progress() override;

private:
    AgentResult report(const platform::ServiceStatus& status);

    platform::ServiceControlRegistration registration_;
    platform::ServiceControlManager& scm_;
    std::uint32_t stop_checkpoint_ = 0;  // of the last StopPending report; 0: none
};

// The state behind its lock, ready for start_shutdown_handler.
SharedShutdownStrategy new_service_control_state(platform::ServiceControlRegistration registration,
                                                 platform::ServiceControlManager& scm);

}  // namespace velder::app
