#include "platform/service_status.hpp"

namespace velder::platform {
namespace {

std::string extend_timeout(std::chrono::milliseconds hint) {
    const auto usec = std::chrono::duration_cast<std::chrono::microseconds>(hint).count();
    return "EXTEND_TIMEOUT_USEC=" + std::to_string(usec);
}

}  // namespace

std::string_view service_state_name(ServiceState state) noexcept {
    switch (state) {
        case ServiceState::Stopped: return "Stopped";
        case ServiceState::StartPending: return "StartPending";
        case ServiceState::StopPending: return "StopPending";
        case ServiceState::Running: return "Running";
    }
    return "Unknown";
}

ServiceStatus running_status() {
    return ServiceStatus{};
}

ServiceStatus stop_pending_status() {
    ServiceStatus s;
    s.current_state = ServiceState::StopPending;
    s.checkpoint = 1;
    s.wait_hint = std::chrono::seconds(30);
    return s;
}

ServiceStatus stopped_status() {
    ServiceStatus s;
    s.current_state = ServiceState::Stopped;
    s.checkpoint = 2;
    return s;
}

std::optional<std::string> notify_message(const ServiceStatus& status) {
    const bool has_hint = status.wait_hint.count() > 0;
    switch (status.current_state) {
        case ServiceState::Running:
            return std::string("READY=1");
        case ServiceState::StopPending:
            return has_hint ? "STOPPING=1\n" + extend_timeout(status.wait_hint)
                            : std::string("STOPPING=1");
        case ServiceState::StartPending:
            if (has_hint) return extend_timeout(status.wait_hint);
            return std::nullopt;
        case ServiceState::Stopped:
            return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace velder::platform
