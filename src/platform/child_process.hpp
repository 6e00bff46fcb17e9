#pragma once
// Runs a program without a shell and collects what it wrote, blocking (run
// it on the blocking pool).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <tl/expected.hpp>

namespace velder::platform {

struct ChildCommand {
    std::string program;            // an absolute path; no PATH search, no shell
    std::vector<std::string> args;  // after the program name
    std::chrono::milliseconds time_limit{5000};
    std::size_t output_limit = 64 * 1024;  // per stream; more is dropped
};

struct ChildOutput {
    std::uint32_t exit_code = 0;  // 128 + signal when a signal ended it
    std::string standard_output;
    std::string standard_error;
};

struct ChildError {
    enum class Kind { NotFound, PermissionDenied, TimedOut, Other };
    Kind kind = Kind::Other;
    std::string message;
};

// Standard input is /dev/null; the child is killed once the time limit has
// passed (then TimedOut).
tl::expected<ChildOutput, ChildError> run_child(const ChildCommand& command);

}  // namespace velder::platform
