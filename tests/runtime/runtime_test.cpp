// Building a runtime when the system refuses more threads: the failure
// comes back to the caller as an exception instead of ending the process.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "runtime/accept_loop.hpp"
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

namespace asio = boost::asio;
using asio::ip::tcp;

// Accepted connections go to the workers in turn, all but the first one (the
// agent's own work runs there); work a connection spawns stays on its worker.
// A process confined to some processors (taskset, a container's cpuset)
// runs one connection worker per processor it may use, not per processor
// of the machine, and the agent's own worker beside them: even on one
// processor, no connection goes to that one. Made on a thread of its own,
// whose affinity the workers inherit.
TEST(RuntimeWorkers, OnePerProcessorTheProcessMayRunOnAndTheAgentsOwn) {
    cpu_set_t allowed;
    ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
    const int first = [&] {
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &allowed)) return cpu;
        return -1;
    }();
    ASSERT_GE(first, 0);
    std::size_t all = 0;
    std::size_t confined = 0;
    std::size_t connections_on_first = 0;
    std::thread([&] {
        all = Runtime{}.worker_count();
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(first, &one);
        if (::sched_setaffinity(0, sizeof one, &one) != 0) return;
        Runtime rt;
        confined = rt.worker_count();
        for (int i = 0; i < 4; ++i) connections_on_first += rt.next_connection_executor() == rt.first_executor();
    }).join();
    EXPECT_EQ(all, static_cast<std::size_t>(CPU_COUNT(&allowed)) + 1);
    EXPECT_EQ(confined, 2u);
    EXPECT_EQ(connections_on_first, 0u);
}

TEST(RuntimeWorkers, ConnectionsAreSpreadAndTheirTasksStayOnTheirWorker) {
    constexpr std::size_t kWorkers = 4;
    Runtime rt({.worker_threads = kWorkers, .blocking_threads = 1});
    tcp::acceptor listener(rt.io_context(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const auto port = listener.local_endpoint().port();

    std::mutex m;
    std::set<std::thread::id> served_on;
    std::size_t children_elsewhere = 0;
    std::promise<void> all_served;
    std::size_t served = 0;
    constexpr std::size_t kConnections = 2 * kWorkers;
    ConnectionServer serve = [&](tcp::socket socket) -> asio::awaitable<void> {
        const auto here = std::this_thread::get_id();
        auto child = spawn(co_await asio::this_coro::executor,
                           []() -> asio::awaitable<std::thread::id> { co_return std::this_thread::get_id(); }());
        auto there = co_await child.join();
        std::lock_guard lock(m);
        served_on.insert(here);
        if (!there || *there != here) ++children_elsewhere;
        if (++served == kConnections) all_served.set_value();
        (void)socket;
    };
    auto accepting = rt.spawn(accept_connections(listener, serve, [](const boost::system::error_code&) {}));

    asio::io_context client;
    std::vector<tcp::socket> clients;
    for (std::size_t i = 0; i < kConnections; ++i) {
        clients.emplace_back(client);
        clients.back().connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    }
    ASSERT_EQ(all_served.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    std::promise<std::thread::id> first;
    asio::post(rt.first_executor(), [&first] { first.set_value(std::this_thread::get_id()); });
    const auto first_worker = first.get_future().get();
    std::lock_guard lock(m);
    EXPECT_EQ(served_on.size(), kWorkers - 1);
    EXPECT_EQ(served_on.count(first_worker), 0u);
    EXPECT_EQ(children_elsewhere, 0u);
    // The accept loop's cancellation runs on a worker and touches the
    // listener: it must be over before the listener goes out of scope.
    accepting.abort();
    (void)block_on(rt, accepting.join());
}

// Every worker's reactor is open once the runtime is built: a worker's first
// connection must not need descriptors of its own (it may come when the
// process has none left).
TEST(RuntimeWorkers, EveryWorkersReactorIsOpenedWhenTheRuntimeIsBuilt) {
    // Only the reactors' own kind (epoll, event and timer descriptors): a
    // file another thread opens meanwhile says nothing about the reactors.
    const auto descriptors = [] {
        std::size_t n = 0;
        for (auto it = std::filesystem::directory_iterator("/proc/self/fd"); it != std::filesystem::directory_iterator();
             ++it) {
            std::error_code ec;
            const auto target = std::filesystem::read_symlink(it->path(), ec).string();
            if (!ec && target.starts_with("anon_inode:")) ++n;
        }
        return n;
    };
    Runtime rt({.worker_threads = 3, .blocking_threads = 1});
    const std::size_t built = descriptors();
    for (std::size_t i = 0; i < 3; ++i) {
        tcp::socket socket(rt.next_connection_executor());
        asio::steady_timer timer(rt.next_connection_executor());
    }
    EXPECT_EQ(descriptors(), built);
}

// A task suspended on one worker that holds a socket and a timer of another
// worker: destroying the runtime drops it without touching a context that
// is already gone (the sanitizer build reports a use after free otherwise).
TEST(RuntimeWorkers, ShutdownDropsTasksHoldingAnotherWorkersSockets) {
    for (int round = 0; round < 20; ++round) {
        asio::io_context outside;  // the peers: they outlive the runtime, so no read ever completes
        std::vector<tcp::socket> peers;
        std::vector<std::promise<void>> started(3);
        Runtime rt({.worker_threads = 3, .blocking_threads = 1});
        tcp::acceptor listener(rt.io_context(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        for (int i = 0; i < 3; ++i) {
            peers.emplace_back(outside);
            peers.back().connect(listener.local_endpoint());
            // The socket is the first worker's; executor() puts the tasks on
            // each worker in turn.
            auto accepted = std::make_shared<tcp::socket>(listener.accept());
            rt.spawn([](std::shared_ptr<tcp::socket> s, std::promise<void>* p) -> asio::awaitable<void> {
                p->set_value();
                char byte = 0;
                co_await asio::async_read(*s, asio::buffer(&byte, 1), asio::use_awaitable);
            }(std::move(accepted), &started[i])).detach();
        }
        for (auto& p : started) ASSERT_EQ(p.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    }
}

}  // namespace
}  // namespace velder::runtime
