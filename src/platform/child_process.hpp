#pragma once
// Runs a program without a shell and collects what it wrote: standard input
// is /dev/null, standard output and error are read together (a chatty child
// never blocks on a full pipe) and kept up to a cap each.
//
//   ChildCommand sensor{"/opt/x/ctl", {"-g"}};                     // 5 s, 64 KiB
//   ChildCommand script{"sudo", {"/x/rules.sh", "update"}, std::nullopt};
//   script.search_path = script.own_session = true;
//   auto done = co_await run_child_on_blocking_pool(script);
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

namespace velder::platform {

inline constexpr std::size_t kChildOutputLimit = 64 * 1024;

struct ChildCommand {
    std::string program;            // an absolute path unless `search_path`
    std::vector<std::string> args;  // after the program name
    // Killed once this has passed (then TimedOut); none: waited for as long
    // as it runs.
    std::optional<std::chrono::milliseconds> time_limit = std::chrono::milliseconds(5000);
    std::size_t output_limit = kChildOutputLimit;  // per stream; more is read and dropped
    bool search_path = false;  // a bare name is looked up on PATH
    // A session of its own: no controlling terminal, so a program that asks
    // for a password fails instead of waiting; a time-out kills its group.
    bool own_session = false;
};

struct ChildOutput {
    std::uint32_t exit_code = 0;  // 128 + signal when a signal ended it
    std::string standard_output;
    std::string standard_error;
    // Bytes read past `output_limit`.
    std::size_t dropped_output = 0;
    std::size_t dropped_error = 0;
};

struct ChildError {
    enum class Kind { NotFound, PermissionDenied, TimedOut, Other };
    Kind kind = Kind::Other;
    std::string message;      // "cannot start /x: No such file or directory"
    std::string system_text;  // the system's own text, when it gave one
};

// Blocking: run it on the blocking pool.
tl::expected<ChildOutput, ChildError> run_child(const ChildCommand& command);

// run_child on the runtime's blocking pool; a job that fails is Other.
boost::asio::awaitable<tl::expected<ChildOutput, ChildError>> run_child_on_blocking_pool(ChildCommand command);

}  // namespace velder::platform
