#pragma once
// Shared pieces of the app tests: a service manager that records what the
// agent reports, and small waiting helpers.
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/eventually.hpp"
#include "support/reserved_port.hpp"
#include "proxy/connections/connection_port_map.hpp"
#include "logging/log.hpp"
#include "platform/service_control_manager.hpp"
#include "platform/service_status.hpp"

namespace velder::app::test {

// Records registrations and status reports; each report is also logged
// ("status Running"), so that tests can see it among the agent's lines.
class FakeScm final : public platform::ServiceControlManager {
public:
    std::optional<std::string> register_error;
    std::optional<std::string> status_error;

    tl::expected<platform::ServiceStatusHandle, platform::ServiceError> register_service_ctrl_handler(
        std::string_view name, platform::ServiceControlHandler h) override {
        std::lock_guard lock(m_);
        if (register_error) return tl::unexpected(platform::ServiceError{*register_error});
        registered_name_ = std::string(name);
        handler_ = std::move(h);
        return platform::ServiceStatusHandle{7};
    }

    tl::expected<void, platform::ServiceError> set_service_status(platform::ServiceStatusHandle handle,
                                                                  const platform::ServiceStatus& status) override {
        EXPECT_EQ(handle, platform::ServiceStatusHandle{7});
        VELDER_LOG_INFO("test::scm", "status {}", platform::service_state_name(status.current_state));
        std::lock_guard lock(m_);
        reports_.push_back(status);
        if (status_error) return tl::unexpected(platform::ServiceError{*status_error});
        return {};
    }

    std::vector<platform::ServiceStatus> reports() const {
        std::lock_guard lock(m_);
        return reports_;
    }
    std::vector<platform::ServiceState> states() const {
        std::vector<platform::ServiceState> out;
        for (const auto& r : reports()) out.push_back(r.current_state);
        return out;
    }
    std::string registered_name() const {
        std::lock_guard lock(m_);
        return registered_name_;
    }
    // The registered control handler, once there is one.
    std::optional<platform::ServiceControlHandler> handler() const {
        std::lock_guard lock(m_);
        if (!handler_) return std::nullopt;
        return handler_;
    }

private:
    mutable std::mutex m_;
    std::string registered_name_;
    platform::ServiceControlHandler handler_;
    std::vector<platform::ServiceStatus> reports_;
};

using support::eventually;

// Index of the first message equal to `message`, or npos.
inline std::size_t index_of(const std::vector<std::string>& messages, std::string_view message) {
    for (std::size_t i = 0; i < messages.size(); ++i) {
        if (messages[i] == message) return i;
    }
    return std::string::npos;
}

// The proxy port of this test process's agents. The port map is set once
// per process (the agent's entry point does it, which these tests skip), so
// every agent of one process shares a port held for it alone; left at the
// default, agents of tests running side by side would all ask for 8000.
inline std::uint16_t process_proxy_port() {
    static const std::uint16_t port = [] {
        const std::uint16_t held = support::held_port();
        proxy::init_proxy_ports(held);
        return held;
    }();
    return port;
}

}  // namespace velder::app::test
