#include "app/service_control_state.hpp"

namespace velder::app {

boost::asio::awaitable<AgentResult> ServiceControlState::shutdown_received() {
    // true: a stop message; false: the sending end is gone. Both mean stop.
    (void)co_await registration_.stop_receiver.receive();
    const auto status = platform::stop_pending_status();
    auto reported = report(status);
    if (reported) stop_checkpoint_ = status.checkpoint;
    co_return reported;
}

boost::asio::awaitable<AgentResult> ServiceControlState::stop_progress() {
    if (stop_checkpoint_ == 0) co_return AgentResult{};
    auto status = platform::stop_pending_status();
    status.checkpoint = ++stop_checkpoint_;
    co_return report(status);
}

boost::asio::awaitable<AgentResult> ServiceControlState::on_exit() {
    co_return report(platform::stopped_status());
}

AgentResult ServiceControlState::report(const platform::ServiceStatus& status) {
    auto reported = scm_.set_service_status(registration_.status_handle, status);
    if (!reported) return agent_error(std::move(reported.error().text));
    return {};
}

SharedShutdownStrategy new_service_control_state(platform::ServiceControlRegistration registration,
                                                 platform::ServiceControlManager& scm) {
    return share_shutdown_strategy(std::make_shared<ServiceControlState>(std::move(registration), scm));
}

}  // namespace velder::app
