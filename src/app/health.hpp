#pragma once
// The body of GET /health: whether the agent is registered and connected to
// the control plane, with its build information.
#include <cstdint>
#include <string>
#include <string_view>

namespace velder::app {

enum class HealthStatus : std::uint8_t {
    Healthy = 0,       // registered, command channel connected
    Disconnected = 1,  // registered, command channel disconnected or connecting
    Unregistered = 2,  // not registered yet, whatever the connection status
};

// "Healthy", "Disconnected" or "Unregistered".
std::string_view health_status_name(HealthStatus status) noexcept;

struct Health {
    HealthStatus status = HealthStatus::Unregistered;
    std::string version;
    std::string gitSHA;
};

// Reads the registered flag, then the connection status (no common lock).
Health build_health();

// {"status":"Healthy","version":"1.25.3544","gitSHA":"<commit>"}: compact,
// keys in this order.
std::string health_json(const Health& health);

}  // namespace velder::app
