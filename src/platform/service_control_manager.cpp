#include "platform/service_control_manager.hpp"

#include "logging/log.hpp"
#include "platform/environment.hpp"
#include "platform/sd_notify.hpp"
#include "platform/service_dispatcher.hpp"

namespace velder::platform {

LinuxServiceControlManager::LinuxServiceControlManager()
    : LinuxServiceControlManager(real_env_var("NOTIFY_SOCKET")) {}

LinuxServiceControlManager::LinuxServiceControlManager(std::optional<std::string> notify_socket)
    : notify_socket_(std::move(notify_socket)) {
    if (notify_socket_ && notify_socket_->empty()) notify_socket_.reset();
}

tl::expected<ServiceStatusHandle, ServiceError> LinuxServiceControlManager::register_service_ctrl_handler(
    std::string_view service_name, ServiceControlHandler handler) {
    return detail::register_with_dispatcher(service_name, std::move(handler));
}

tl::expected<void, ServiceError> LinuxServiceControlManager::set_service_status(
    ServiceStatusHandle handle, const ServiceStatus& status) {
    if (!handle) return tl::unexpected(ServiceError{"invalid service status handle"});
    VELDER_LOG_DEBUG(kServiceControlLogTarget,
                     "Service status {} (checkpoint {}, wait hint {} ms, exit code {}).",
                     service_state_name(status.current_state), status.checkpoint,
                     status.wait_hint.count(), status.win32_exit_code);
    if (!notify_socket_) return {};
    const auto message = notify_message(status);
    if (!message) return {};
    return send_notify(*notify_socket_, *message);
}

ServiceControlManager& default_service_control_manager() {
    static auto* instance = new LinuxServiceControlManager();
    return *instance;
}

}  // namespace velder::platform
