// Building a runtime when the system refuses more threads: the failure
// comes back to the caller as an exception instead of ending the process.
#include <gtest/gtest.h>

#include <system_error>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "runtime/runtime.hpp"

namespace velder::runtime {
namespace {

// Runs `build` in a child process as an unprivileged user that may have
// only a handful of threads; the child's exit status.
template <class F>
int in_thread_starved_child(F build) {
    const pid_t pid = ::fork();
    if (pid == -1) return -1;
    if (pid == 0) {
        const rlimit few{6, 6};
        if (::setgid(65534) != 0 || ::setuid(65534) != 0 || ::setrlimit(RLIMIT_NPROC, &few) != 0) ::_exit(3);
        ::_exit(build());
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(RuntimeBuild, RefusedThreadsAreReportedToTheCaller) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the child as an unprivileged user";
    struct Case {
        const char* name;
        std::size_t workers;
        std::size_t blocking;
    };
    for (const Case& c : {Case{"workers", 64, 1}, Case{"blocking pool", 1, 64}}) {
        const int status = in_thread_starved_child([&] {
            try {
                RuntimeOptions options;
                options.worker_threads = c.workers;
                options.blocking_threads = c.blocking;
                Runtime rt(options);
                return 4;  // built anyway
            } catch (const std::system_error&) {
                return Runtime::current() == nullptr ? 0 : 5;
            }
        });
        EXPECT_EQ(status, 0) << c.name << " (134: the process was aborted)";
    }
}

}  // namespace
}  // namespace velder::runtime
