// The transport's cost of one report_events call, one call after another
// over one channel: HTTP/2 and TLS to the fake control plane's real grpc++
// server (run in a child process, so that only the client is measured).
//
//   grpc_call_cost [CALLS] [BODY_BYTES]     # calls a second (defaults 20000, 42000)
//     # with the client's CPU a call (user and system) and the server's
//   valgrind --tool=callgrind --callgrind-out-file=cg.out grpc_call_cost 2000
//     # cg.out.1 holds the measured calls only (after 200 warm-up calls): total / CALLS
//
// The request is framed once and shared with every call, as the reporter
// shares its batch's frame; the server answers each call with an empty
// EventResponse.
#include <signal.h>
#include <sys/resource.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>

#include <valgrind/callgrind.h>

// First: inside namespace velder, `grpc::` names our module.
#include "support/fake_control_plane/fake_control_plane.hpp"

#include "grpc/channel.hpp"
#include "grpc/framing.hpp"
#include "korvel/zarv_commander.pb.h"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"

namespace {

namespace asio = boost::asio;
namespace vg = velder::grpc;
using namespace velder;


// The child: serves until its parent is gone; the port and CA go up `fd`.
[[noreturn]] void serve(int fd) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    fakecp::FakeControlPlane fake;
    fake.commander().set_quick_responder(
        fakecp::Rpc::ReportEvents,
        [](const fakecp::GrpcCall&) { return fakecp::GrpcReply::message(korvel::EventResponse()); },
        /*recorded=*/false);
    const std::string hello = fake.ec_url() + "\n" + fake.ca().certificate_pem();
    if (::write(fd, hello.data(), hello.size()) != static_cast<ssize_t>(hello.size())) std::_Exit(1);
    ::close(fd);
    for (;;) {
        ::sleep(1);
        if (::getppid() == 1) std::_Exit(0);
    }
}

// User and system CPU of this process (the client) so far, in seconds.
struct CpuTimes {
    double user = 0;
    double system = 0;
};
CpuTimes cpu_times() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return {static_cast<double>(u.ru_utime.tv_sec) + static_cast<double>(u.ru_utime.tv_usec) / 1e6,
            static_cast<double>(u.ru_stime.tv_sec) + static_cast<double>(u.ru_stime.tv_usec) / 1e6};
}

// User and system CPU of the serving child so far (from /proc; 0 if gone).
double child_cpu_seconds(pid_t child) {
    std::ifstream in("/proc/" + std::to_string(child) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The fields after the command's closing parenthesis: state is the 3rd
    // field, utime and stime the 14th and 15th.
    const auto paren = stat.rfind(')');
    if (paren == std::string::npos) return 0;
    std::istringstream fields(stat.substr(paren + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i >= 14) ticks += std::strtod(field.c_str(), nullptr);
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// One call as the reporter makes it: the shared message sent, the answer
// read to its end.
asio::awaitable<bool> one_call(const vg::Channel& channel, const std::shared_ptr<const std::string>& framed) {
    if (!co_await channel.ready()) co_return false;
    vg::CallStart start;
    start.path = "/korvel.ZarvCommander/ReportEvents";
    start.metadata.set("authorization", "Bearer bench-token-0123456789abcdef");
    start.message = framed;
    start.timeout = std::chrono::seconds(30);
    auto call = co_await channel.start_call(std::move(start));
    if (!call) co_return false;
    for (;;) {
        auto m = co_await call->next_message();
        if (!m) co_return false;
        if (!*m) break;
    }
    co_return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--serve") serve(std::atoi(argv[2]));
    const long calls = argc > 1 ? std::atol(argv[1]) : 20000;
    const long body_bytes = argc > 2 ? std::atol(argv[2]) : 42000;
    int fds[2];
    if (::pipe(fds) != 0) return 1;
    const pid_t child = ::fork();
    if (child == 0) {
        // A program of its own, so that callgrind (which does not follow
        // exec) counts the client alone.
        ::close(fds[0]);
        const std::string fd = std::to_string(fds[1]);
        ::execl(argv[0], argv[0], "--serve", fd.c_str(), static_cast<char*>(nullptr));
        std::_Exit(1);
    }
    ::close(fds[1]);
    std::string hello;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) hello.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    const auto nl = hello.find('\n');
    if (nl == std::string::npos) {
        std::cerr << "grpc_call_cost: the control plane did not start\n";
        return 1;
    }

    korvel::EventRequests request;
    request.set_events(std::string(static_cast<std::size_t>(body_bytes), 'e'));
    const auto framed = std::make_shared<const std::string>(vg::framed_message(request));

    int rc = 0;
    {
        runtime::Runtime rt{runtime::RuntimeOptions{.worker_threads = 2}};
        vg::ChannelSettings settings;
        settings.endpoint = hello.substr(0, nl);
        settings.use_system_roots = false;
        settings.extra_root_pems = {hello.substr(nl + 1)};
        settings.connect_address = "127.0.0.3";
        auto body = [&]() -> asio::awaitable<int> {
            auto channel = co_await vg::Channel::connect(settings);
            if (!channel) {
                std::cerr << "grpc_call_cost: " << base::format_error_chain(channel.error()) << "\n";
                co_return 1;
            }
            for (int i = 0; i < 200; ++i) {
                if (!co_await one_call(*channel, framed)) co_return 1;
            }
            CALLGRIND_ZERO_STATS;
            CALLGRIND_START_INSTRUMENTATION;
            const CpuTimes cpu0 = cpu_times();
            const double server_cpu0 = child_cpu_seconds(child);
            const auto t0 = std::chrono::steady_clock::now();
            for (long i = 0; i < calls; ++i) {
                if (!co_await one_call(*channel, framed)) {
                    std::cerr << "grpc_call_cost: call " << i << " failed\n";
                    co_return 1;
                }
            }
            const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            CALLGRIND_STOP_INSTRUMENTATION;
            CALLGRIND_DUMP_STATS_AT("measured calls");
            const CpuTimes cpu1 = cpu_times();
            const double server_cpu = child_cpu_seconds(child) - server_cpu0;
            const auto n = static_cast<double>(calls);
            const double user = cpu1.user - cpu0.user;
            const double system = cpu1.system - cpu0.system;
            std::printf("%ld calls of %ld body bytes in %.3f s: %.0f calls/s, %.1f us a call, client CPU %.1f us a call"
                        " (user %.1f, system %.1f), server CPU %.0f us a call\n",
                        calls, body_bytes, s, n / s, s * 1e6 / n, (user + system) * 1e6 / n, user * 1e6 / n,
                        system * 1e6 / n, server_cpu * 1e6 / n);
            co_return 0;
        };
        rc = runtime::block_on(rt, body());
    }
    ::kill(child, SIGTERM);
    ::waitpid(child, nullptr, 0);
    return rc;
}
