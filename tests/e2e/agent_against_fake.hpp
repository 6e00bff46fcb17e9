#pragma once
// The built agent started against the fake control plane, with the fake's
// CA as its root store, the tenant's host names pointing at the fake through
// a private /etc/hosts, and a log folder of its own.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agent_process.hpp"
#include "korvel/zarv_commander.pb.h"
#include "support/fake_control_plane/fake_control_plane.hpp"

namespace velder::e2e {

class AgentAgainstFake {
public:
    // `extra_args` follow the agent's usual ones; `extra_env` joins the
    // cleaned environment.
    explicit AgentAgainstFake(const fakecp::FakeControlPlane& fake, const std::vector<std::string>& extra_args = {},
                              const std::map<std::string, std::string>& extra_env = {});
    ~AgentAgainstFake();
    AgentAgainstFake(const AgentAgainstFake&) = delete;
    AgentAgainstFake& operator=(const AgentAgainstFake&) = delete;

    // "Healthy", "Disconnected", "Unregistered", or empty while not serving.
    std::string health() const;
    bool wait_for_health(const std::string& status, std::chrono::milliseconds timeout) const;
    std::string log() const;
    bool wait_for_log(const std::string& part, std::size_t count, std::chrono::milliseconds timeout) const;
    // SIGTERM, then the exit status.
    std::optional<int> stop();
    std::string stderr_text() const;
    pid_t pid() const { return child_->pid(); }
    // Still running (not exited or killed).
    bool running() { return !child_->wait(std::chrono::milliseconds(0)); }

private:
    TempDir logs_;
    std::uint16_t port_;
    std::optional<Child> child_;
    bool stopped_ = false;
};

// A command-stream prompt of this number.
korvel::CommandResponse command(int number);

// Whether the private /etc/hosts can be mounted here (else `why`).
bool private_hosts_available(const fakecp::FakeControlPlane& fake, std::string& why);

}  // namespace velder::e2e
