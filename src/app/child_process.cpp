#include "app/child_process.hpp"

#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/runtime.hpp"

extern char** environ;

namespace velder::app {

namespace asio = boost::asio;

namespace {

struct Pipe {
    int read = -1;
    int write = -1;
    ~Pipe() {
        if (read >= 0) ::close(read);
        if (write >= 0) ::close(write);
    }
};

bool open_pipe(Pipe& p) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    p.read = fds[0];
    p.write = fds[1];
    return true;
}

// By reference: run_program owns the pipe and the capture and waits for both
// readers before either goes away.
asio::awaitable<void> read_all(asio::posix::stream_descriptor& pipe, CapturedStream& into) {
    char buf[16 * 1024];
    for (;;) {
        auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        const std::size_t room = kCapturedOutputLimit - into.text.size();
        const std::size_t kept = std::min(room, n);
        into.text.append(buf, kept);
        into.dropped += n - kept;
        if (ec) co_return;  // end of file, or the pipe failed: what came is kept
    }
}

}  // namespace

asio::awaitable<tl::expected<ProgramOutput, std::string>> run_program(std::vector<std::string> argv) {
    if (argv.empty()) co_return tl::unexpected(std::string("no program given"));
    Pipe out;
    Pipe err;
    if (!open_pipe(out) || !open_pipe(err)) co_return tl::unexpected(std::string(std::strerror(errno)));

    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out.write, 1);
    posix_spawn_file_actions_adddup2(&actions, err.write, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // No controlling terminal: a program asking for a password fails instead of waiting.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    pid_t pid = 0;
    const int spawned = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) co_return tl::unexpected(std::string(std::strerror(spawned)));
    ::close(std::exchange(out.write, -1));
    ::close(std::exchange(err.write, -1));

    ProgramOutput result;
    {
        const auto ex = co_await asio::this_coro::executor;
        asio::posix::stream_descriptor out_pipe(ex, std::exchange(out.read, -1));
        asio::posix::stream_descriptor err_pipe(ex, std::exchange(err.read, -1));
        auto [order, e1, e2] = co_await asio::experimental::make_parallel_group(
                                   asio::co_spawn(ex, read_all(out_pipe, result.out), asio::deferred),
                                   asio::co_spawn(ex, read_all(err_pipe, result.err), asio::deferred))
                                   .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
        (void)order;
        (void)e1;
        (void)e2;
    }
    auto waited = co_await runtime::spawn_blocking([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return status;
    });
    if (!waited) co_return tl::unexpected(waited.error().to_string());
    const int status = *waited;
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    co_return result;
}

}  // namespace velder::app
