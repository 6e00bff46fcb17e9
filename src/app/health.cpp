#include "app/health.hpp"

#include "app/build_info.hpp"
#include "controlplane/connection_status.hpp"
#include "controlplane/registration_state.hpp"
#include "json/writer.hpp"

namespace velder::app {

std::string_view health_status_name(HealthStatus status) noexcept {
    switch (status) {
        case HealthStatus::Healthy:
            return "Healthy";
        case HealthStatus::Disconnected:
            return "Disconnected";
        case HealthStatus::Unregistered:
            break;
    }
    return "Unregistered";
}

Health build_health() {
    HealthStatus status = HealthStatus::Unregistered;
    if (controlplane::registered_flag()) {
        status = controlplane::is_control_plane_connected() ? HealthStatus::Healthy : HealthStatus::Disconnected;
    }
    return Health{status, std::string(kBuildVersion), std::string(build_commit_id())};
}

std::string health_json(const Health& health) {
    std::string out;
    json::TextWriter w(out);
    w.begin_object();
    w.key("status");
    w.string(health_status_name(health.status));
    w.key("version");
    w.string(health.version);
    w.key("gitSHA");
    w.string(health.gitSHA);
    w.end_object();
    return out;
}

}  // namespace velder::app
