#pragma once
// Running the built agent (and curl) as child processes for end-to-end
// tests: argument lists, a controlled environment, captured output, a
// private log folder.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "support/temp_dir.hpp"

namespace velder::e2e {

using TempDir = support::TempDir;

std::string read_file(const std::filesystem::path& path);

// Moves the program into a new network namespace with loopback up (called
// once, first thing in main, before any thread starts). Tests that run the
// agent need it: see VELDER_E2E_REQUIRE_PRIVATE_NETWORK.
void enter_private_network();
// Empty once inside; else why the move failed.
const std::string& private_network_problem();

// Skips the test when the program is not in its own network namespace: the
// agent would probe the metadata addresses on the machine's network.
#define VELDER_E2E_REQUIRE_PRIVATE_NETWORK()                                                       \
    do {                                                                                          \
        if (!::velder::e2e::private_network_problem().empty())                                    \
            GTEST_SKIP() << "no private network namespace: " << ::velder::e2e::private_network_problem(); \
    } while (false)

// The current environment without anything that steers the agent (KORVEL_*,
// AWS_*, NOTIFY_SOCKET), plus `extra`.
std::map<std::string, std::string> clean_environment(const std::map<std::string, std::string>& extra);

// A started child process; killed (SIGKILL) if still running when destroyed.
class Child {
public:
    // `argv[0]` is the program (looked up on PATH). Standard output and
    // error go to files in `output_dir`; `cwd` is the working folder (else
    // the test's).
    Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
          const std::filesystem::path& output_dir, const std::optional<std::filesystem::path>& cwd = std::nullopt);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    void signal(int sig) const;
    // The exit status (128 + signal when killed), or empty when the child
    // is still running after `timeout`.
    std::optional<int> wait(std::chrono::milliseconds timeout);
    std::string stdout_text() const;
    std::string stderr_text() const;
    pid_t pid() const noexcept { return pid_; }

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    std::filesystem::path out_, err_;
};

struct Finished {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs to the end (at most 60 s).
Finished run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env);

// curl against 127.0.0.1:`port`: the status code and body.
struct HttpReply {
    int status = 0;
    std::string body;
};
HttpReply curl(const std::string& method, std::uint16_t port, const std::string& path);

// Occurrences of `part` in `text`.
std::size_t count_of(const std::string& text, const std::string& part);
// The failures the log's lines holding `part` stand for: a repeated failure
// line counts once, or N when it ends " (N times since the last such line)".
std::uint64_t occurrences_of(const std::string& log, const std::string& part);

// The agent (or a command that ends by running it in its own process) as a
// child with its own log folder; stopped with SIGTERM when destroyed.
class LoggedAgent {
public:
    explicit LoggedAgent(const std::vector<std::string>& argv, const std::map<std::string, std::string>& extra_env = {});
    ~LoggedAgent();
    LoggedAgent(const LoggedAgent&) = delete;
    LoggedAgent& operator=(const LoggedAgent&) = delete;

    std::string log() const;
    bool wait_for_log(const std::string& part, std::chrono::milliseconds timeout, std::size_t count = 1) const;
    // SIGTERM, then the exit status.
    std::optional<int> stop();
    std::optional<int> wait(std::chrono::milliseconds timeout);
    Child& child() { return *child_; }

private:
    TempDir logs_;
    std::optional<Child> child_;
    bool stopped_ = false;
};

// The process's resident set (VmRSS) in KiB.
std::optional<long> resident_kib(pid_t pid);
// User plus system CPU time the process has used so far, in seconds.
std::optional<double> cpu_seconds(pid_t pid);
// The descriptors the process holds open now.
std::size_t open_descriptors(pid_t pid);
// How many of the process's descriptors are TCP connections to `remote_port`
// (e.g. kept-alive connections to a server, pooled for reuse per worker).
std::size_t connections_to_port(pid_t pid, std::uint16_t remote_port);

}  // namespace velder::e2e
