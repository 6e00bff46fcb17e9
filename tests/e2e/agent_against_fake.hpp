#pragma once
// The built agent started against the fake control plane, with the fake's
// CA as its root store, the tenant's host names pointing at the fake through
// a private /etc/hosts, a log folder of its own, and service and proxy ports
// of its own.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "agent_process.hpp"
#include "korvel/zarv_commander.pb.h"
#include "support/fake_control_plane/fake_control_plane.hpp"
#include "support/fake_control_plane/hosts_file.hpp"

namespace velder::e2e {

class AgentAgainstFake {
public:
    // `extra_args` follow the agent's usual ones (metrics stay off unless
    // they name a "--metrics-port"; a "--http-server-port" among them, or
    // KORVEL_HTTP_SERVER_PORT in `extra_env`, replaces the agent's own proxy
    // port); `extra_env` joins the cleaned environment.
    explicit AgentAgainstFake(const fakecp::FakeControlPlane& fake, const std::vector<std::string>& extra_args = {},
                              const std::map<std::string, std::string>& extra_env = {},
                              const fakecp::PrivateHostView& host_view = {});
    ~AgentAgainstFake();
    AgentAgainstFake(const AgentAgainstFake&) = delete;
    AgentAgainstFake& operator=(const AgentAgainstFake&) = delete;

    // "Healthy", "Disconnected", "Unregistered", or empty while not serving.
    std::string health() const;
    // Asks the agent to report its queued access events now (they go out
    // every 30 s otherwise); true once it answered that they were sent.
    bool flush_events() const;
    bool wait_for_health(const std::string& status, std::chrono::milliseconds timeout) const;
    std::string log() const;
    bool wait_for_log(const std::string& part, std::size_t count, std::chrono::milliseconds timeout) const;
    // SIGTERM, then the exit status; empty when it has not ended within `limit`.
    std::optional<int> stop(std::chrono::milliseconds limit = std::chrono::seconds(30));
    std::string stderr_text() const;
    std::uint16_t service_port() const noexcept { return port_; }
    // Holds "log" and its rotations.
    const std::filesystem::path& log_dir() const { return logs_.path(); }
    // The port of the agent's HTTP proxy.
    std::uint16_t proxy_port() const noexcept { return proxy_port_; }
    pid_t pid() const { return child_->pid(); }
    // Still running (not exited or killed).
    bool running() { return !child_->wait(std::chrono::milliseconds(0)); }

private:
    TempDir logs_;
    std::uint16_t port_;
    std::uint16_t proxy_port_;
    std::optional<Child> child_;
    bool stopped_ = false;
};

// Every access event the fake received through ReportEvents, in order.
std::vector<boost::json::object> reported_events(fakecp::FakeControlPlane& fake);

// A command-stream prompt of this number.
korvel::CommandResponse command(int number);

// Whether the private /etc/hosts can be mounted here (else `why`).
bool private_hosts_available(const fakecp::FakeControlPlane& fake, std::string& why);

}  // namespace velder::e2e
