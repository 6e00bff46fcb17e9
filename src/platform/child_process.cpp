#include "platform/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

#include "platform/unique_fd.hpp"
#include "runtime/runtime.hpp"

extern char** environ;

namespace velder::platform {

namespace {

ChildError error_from(int code, const std::string& what) {
    ChildError e;
    e.kind = code == ENOENT   ? ChildError::Kind::NotFound
             : code == EACCES ? ChildError::Kind::PermissionDenied
                              : ChildError::Kind::Other;
    e.system_text = std::strerror(code);
    e.message = what + ": " + e.system_text;
    return e;
}

}  // namespace

tl::expected<ChildOutput, ChildError> run_child(const ChildCommand& command) {
    if (command.program.empty()) return tl::unexpected(ChildError{ChildError::Kind::NotFound, "no program given", {}});
    int out_pipe[2];
    int err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return tl::unexpected(error_from(errno, "pipe"));
    UniqueFd out_read(out_pipe[0]);
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
        ::close(out_pipe[1]);
        return tl::unexpected(error_from(errno, "pipe"));
    }
    UniqueFd err_read(err_pipe[0]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    // Sockets are not all opened close-on-exec: the child gets its three
    // descriptors and nothing of the agent's.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    std::vector<std::string> argv_text{command.program};
    argv_text.insert(argv_text.end(), command.args.begin(), command.args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (command.own_session) posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);

    pid_t pid = 0;
    const int spawned = command.search_path
                            ? ::posix_spawnp(&pid, command.program.c_str(), &actions, &attributes, argv.data(), environ)
                            : ::posix_spawn(&pid, command.program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    // Only the child keeps the write ends, so end of file means it closed them.
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    if (spawned != 0) return tl::unexpected(error_from(spawned, "cannot start " + command.program));
    const int out_fd = out_read.get();
    const int err_fd = err_read.get();

    ChildOutput output;
    const auto limit = command.time_limit;
    const auto deadline = std::chrono::steady_clock::now() + limit.value_or(std::chrono::milliseconds(0));
    // Milliseconds left for poll(): -1 without a limit, 0 once it has passed.
    const auto poll_budget = [&]() -> int {
        if (!limit) return -1;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000));
    };
    bool out_open = true;
    bool err_open = true;
    bool timed_out = false;
    char buffer[16 * 1024];
    while (out_open || err_open) {
        const int budget = poll_budget();
        if (budget == 0) {
            timed_out = true;
            break;
        }
        pollfd fds[2] = {{out_open ? out_fd : -1, POLLIN, 0}, {err_open ? err_fd : -1, POLLIN, 0}};
        const int ready = ::poll(fds, 2, budget);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n <= 0) {
                (i == 0 ? out_open : err_open) = false;
                continue;
            }
            std::string& sink = i == 0 ? output.standard_output : output.standard_error;
            std::size_t& dropped = i == 0 ? output.dropped_output : output.dropped_error;
            const std::size_t room = command.output_limit > sink.size() ? command.output_limit - sink.size() : 0;
            const std::size_t kept = std::min<std::size_t>(room, static_cast<std::size_t>(n));
            sink.append(buffer, kept);
            dropped += static_cast<std::size_t>(n) - kept;
        }
    }
    int status = 0;
    for (;;) {
        if (timed_out) ::kill(command.own_session ? -pid : pid, SIGKILL);
        // Without a limit (or once killed) the wait blocks; else the child is
        // looked at until its time is up.
        const bool block = timed_out || !limit;
        const pid_t done = ::waitpid(pid, &status, block ? 0 : WNOHANG);
        if (done == pid) break;
        if (done < 0 && errno != EINTR) break;
        if (done == 0) {
            // Both streams are closed but the child still runs: wait out its time.
            if (poll_budget() == 0) {
                timed_out = true;
            } else {
                ::usleep(10'000);
            }
        }
    }
    if (timed_out) {
        return tl::unexpected(ChildError{ChildError::Kind::TimedOut, command.program + " did not finish in time", {}});
    }
    if (WIFEXITED(status)) {
        output.exit_code = static_cast<std::uint32_t>(WEXITSTATUS(status));
    } else if (WIFSIGNALED(status)) {
        output.exit_code = 128u + static_cast<std::uint32_t>(WTERMSIG(status));
    }
    return output;
}

boost::asio::awaitable<tl::expected<ChildOutput, ChildError>> run_child_on_blocking_pool(ChildCommand command) {
    auto done = co_await runtime::spawn_blocking([command = std::move(command)] { return run_child(command); });
    if (!done) co_return tl::unexpected(ChildError{ChildError::Kind::Other, done.error().to_string(), {}});
    co_return std::move(*done);
}

}  // namespace velder::platform
