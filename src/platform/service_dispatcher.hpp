#pragma once
// The service control dispatcher: the process's main thread waits here for
// the life of the service.
//
// It runs the service entry on a thread of its own and, on the calling
// thread, turns SIGTERM and SIGINT into the Stop control for the handler
// registered under the service name. The handler runs on the calling thread,
// never in a signal handler. A Stop that comes before any handler is
// registered is kept (one at most) and delivered at registration.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "platform/service_control_manager.hpp"
#include "platform/service_status.hpp"

namespace velder::platform {

// Receives the service start arguments: just the service name on Linux.
using ServiceMain = std::function<void(std::vector<std::string> args)>;

// Returns once `service_main` has returned. Call it before any other thread
// exists: SIGTERM and SIGINT are blocked in the calling thread, so in every
// thread started later, and stay blocked after the return. Fails when a
// dispatcher already runs or the signal plumbing cannot be set up.
tl::expected<void, ServiceError> start_service_ctrl_dispatcher(std::string_view service_name,
                                                               ServiceMain service_main);

namespace detail {
// Registers `handler` with the running dispatcher; what
// LinuxServiceControlManager::register_service_ctrl_handler does. A second
// registration replaces the first.
tl::expected<ServiceStatusHandle, ServiceError> register_with_dispatcher(
    std::string_view service_name, ServiceControlHandler handler);
}  // namespace detail

}  // namespace velder::platform
