#pragma once
// The operating system's side of service control, as a seam: registering a
// control handler and reporting status. Start-up code is written against
// ServiceControlManager so that tests can hand it a double.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "platform/service_status.hpp"

namespace velder::platform {

// Opaque; every status report goes through the handle registration returned.
struct ServiceStatusHandle {
    std::uint64_t value = 0;
    explicit operator bool() const { return value != 0; }
    bool operator==(const ServiceStatusHandle&) const = default;
};

// (control code, event type, event data) -> answer code. Called on the
// dispatcher thread, one control at a time, outside the runtime; may block.
using ServiceControlHandler =
    std::function<std::uint32_t(std::uint32_t control, std::uint32_t event_type, void* event_data)>;

class ServiceControlManager {
public:
    virtual ~ServiceControlManager() = default;

    virtual tl::expected<ServiceStatusHandle, ServiceError> register_service_ctrl_handler(
        std::string_view service_name, ServiceControlHandler handler) = 0;

    virtual tl::expected<void, ServiceError> set_service_status(ServiceStatusHandle handle,
                                                                const ServiceStatus& status) = 0;
};

// Linux: handlers are registered with the dispatcher of this process
// (service_dispatcher.hpp); each status report is one debug line and, when
// a notify socket is known, one datagram to systemd (sd_notify.hpp).
class LinuxServiceControlManager final : public ServiceControlManager {
public:
    // The notify socket is NOTIFY_SOCKET of the real environment; unset or
    // empty means no systemd to tell.
    LinuxServiceControlManager();
    explicit LinuxServiceControlManager(std::optional<std::string> notify_socket);

    tl::expected<ServiceStatusHandle, ServiceError> register_service_ctrl_handler(
        std::string_view service_name, ServiceControlHandler handler) override;

    tl::expected<void, ServiceError> set_service_status(ServiceStatusHandle handle,
                                                        const ServiceStatus& status) override;

private:
    std::optional<std::string> notify_socket_;
};

// The production instance.
ServiceControlManager& default_service_control_manager();

}  // namespace velder::platform
