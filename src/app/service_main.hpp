#pragma once
// The service entry: builds the runtime, runs the agent body to its end,
// takes the runtime down, then logs the body's error if it failed.
#include <string>
#include <string_view>
#include <vector>

#include "app/agent_error.hpp"
#include "types/options.hpp"

namespace velder::app {

inline constexpr std::string_view kNonRecoverableErrorPrefix =
    "The Windows Service encountered a non-recoverable error: ";

// Runs on the service dispatcher's service thread. `args` (the service name)
// is not used: the options come from the process command line, parsed by
// the process entry. Returns the body's result for the exit status.
AgentResult service_main(std::vector<std::string> args, types::VelderExternalArgs parsed);

// 0 after a normal stop, 1 when the body ended with an error.
inline int exit_status(const AgentResult& result) { return result ? 0 : 1; }

}  // namespace velder::app
