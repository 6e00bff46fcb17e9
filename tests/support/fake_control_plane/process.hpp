#pragma once
// Runs a program (curl, the agent, the private-hosts script) and collects
// its exit status and output. No shell: arguments are passed as they are.
#include <chrono>
#include <string>
#include <vector>

namespace velder::fakecp {

struct ProcessResult {
    int exit_code = -1;  // the exit status, or 128 + signal number; -1 when it could not start
    std::string out;
    std::string err;
    bool timed_out = false;  // killed after the time-out
};

ProcessResult run_process(const std::vector<std::string>& argv,
                          std::chrono::milliseconds timeout = std::chrono::seconds(60));

}  // namespace velder::fakecp
