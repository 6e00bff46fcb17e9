// Steering with a scripted resolver and a fake `sudo` first on PATH that
// records its arguments.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "app/ares_resolver.hpp"
#include "app/steering.hpp"
#include "logging/capture.hpp"
#include "runtime/runtime.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"
#include "testing/mock_host_resolver.hpp"

namespace velder::app::test {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using support::eventually;

std::vector<std::string> read_lines(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::size_t count_messages(const logging::CapturedLines& log, const std::string& prefix) {
    std::size_t n = 0;
    for (const auto& m : log.messages()) n += m.rfind(prefix, 0) == 0;
    return n;
}

// A folder holding a `sudo` that appends its arguments as one line to
// calls.txt and then runs `body`; first on PATH while the object lives.
class FakeSudo {
public:
    explicit FakeSudo(const std::string& body = "") : old_path_(std::getenv("PATH") ? std::getenv("PATH") : "") {
        const auto script = dir_.path() / "sudo";
        std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" << calls().string() << "'\n" << body << "\n";
        ::chmod(script.c_str(), 0755);
        ::setenv("PATH", (dir_.path().string() + ":" + old_path_).c_str(), 1);
    }
    ~FakeSudo() { ::setenv("PATH", old_path_.c_str(), 1); }
    std::filesystem::path calls() const { return dir_.path() / "calls.txt"; }
    std::vector<std::string> lines() const { return read_lines(calls()); }

private:
    support::TempDir dir_;
    std::string old_path_;
};

app::HostAnswer answer(std::vector<net::IpAddress> addresses, std::chrono::milliseconds ttl) {
    return app::HostAnswer{std::move(addresses), runtime::Clock::now() + ttl};
}

net::IpAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) { return net::Ipv4Address{a, b, c, d}; }
net::IpAddress v6_loopback() {
    net::Ipv6Address a{};
    a[15] = 1;
    return a;
}

TEST(Steering, TextsAndTheArgumentVector) {
    EXPECT_EQ(steering_update_command(), "sudo /opt/korvel/zarv/velder/1.25.3544/scripts/rules.sh update");
    HostResolution r{"db.test", {{10, 0, 0, 1}, {10, 0, 0, 2}}, {}};
    EXPECT_EQ(dns_resolution_report(3, r, 300), "[3] Resolved 'db.test' (refresh in ~300s):\n\t- 10.0.0.1\n\t- 10.0.0.2");
    EXPECT_EQ(update_command_argv(" sudo\t/opt/x/rules.sh  update ", r),
              (std::vector<std::string>{"sudo", "/opt/x/rules.sh", "update", "db.test", "10.0.0.1", "10.0.0.2"}));
    std::vector<std::string> args{"h"};
    format_ipv4_list({}, args);
    EXPECT_EQ(args, std::vector<std::string>{"h"});
}

TEST(Steering, WithoutHostsItLogsOnceAndNeverRunsTheScript) {
    logging::CapturedLines log;
    FakeSudo sudo;
    runtime::Runtime rt({.worker_threads = 2, .blocking_threads = 1});
    auto loaded = std::make_shared<runtime::Notify>();
    loaded->notify_one();
    auto steering = rt.spawn(run_steering({}, steering_update_command(), nullptr, loaded));
    ASSERT_TRUE(eventually([&] { return log.has_message("No hosts for steering"); }));
    EXPECT_FALSE(steering.is_finished());
    EXPECT_FALSE(log.has_message("Waiting for iptables to be loaded."));
    steering.abort();
    auto ended = runtime::block_on(rt, steering.join());
    (void)ended;
    EXPECT_FALSE(std::filesystem::exists(sudo.calls()));
}

TEST(Steering, WaitsForTheNotificationThenRunsTheScriptPerLookupAndAgainOnExpiry) {
    logging::CapturedLines log;
    FakeSudo sudo;
    runtime::Runtime rt({.worker_threads = 2, .blocking_threads = 2});
    auto resolver = std::make_shared<testing::MockHostResolver>();
    resolver->expect_lookup().with(std::string("a.test")).at_least(2).will([](std::string) {
        return tl::expected<HostAnswer, ResolveError>(answer({v4(1, 2, 3, 4), v6_loopback(), v4(5, 6, 7, 8)}, 0ms));
    });
    resolver->expect_lookup().with(std::string("v6only.test")).at_least(1).will([](std::string) {
        return tl::expected<HostAnswer, ResolveError>(answer({v6_loopback()}, 1h));
    });
    resolver->expect_lookup().with(std::string("gone.test")).at_least(1).will([](std::string) {
        return tl::expected<HostAnswer, ResolveError>(tl::unexpected(ResolveError{true, "Domain name not found"}));
    });
    resolver->expect_lookup().with(std::string("broken.test")).at_least(1).will([](std::string) {
        return tl::expected<HostAnswer, ResolveError>(tl::unexpected(ResolveError{false, "Misformatted DNS reply"}));
    });
    auto loaded = std::make_shared<runtime::Notify>();
    SteeringPauses pauses{1h, 1h, 20ms};
    auto steering = rt.spawn(run_steering_with({"a.test", "v6only.test", "gone.test", "broken.test"},
                                               steering_update_command(), resolver, loaded, pauses));
    ASSERT_TRUE(eventually([&] { return log.has_message("Waiting for iptables to be loaded."); }));
    EXPECT_FALSE(std::filesystem::exists(sudo.calls()));
    loaded->notify_one();

    const std::string script = "/opt/korvel/zarv/velder/1.25.3544/scripts/rules.sh update ";
    // Unchanged records still run the script on every expiry.
    ASSERT_TRUE(eventually([&] {
        std::size_t n = 0;
        for (const auto& l : sudo.lines()) n += l == script + "a.test 1.2.3.4 5.6.7.8";
        return n >= 2;
    }, 20s));
    ASSERT_TRUE(eventually([&] {
        for (const auto& l : sudo.lines()) if (l == script + "v6only.test") return true;
        return false;
    }));
    EXPECT_TRUE(log.has_message(R"(iptables notification received, starting steering for: ["a.test", "v6only.test", "gone.test", "broken.test"])"));
    EXPECT_TRUE(log.has_message("[0] Monitoring host: a.test"));
    EXPECT_TRUE(log.has_message("[3] Monitoring host: broken.test"));
    EXPECT_TRUE(log.has_message("[2] No records found for host 'gone.test': Domain name not found\nTrying again in 3600s"));
    EXPECT_TRUE(log.has_message("[3] Error resolving host 'broken.test': Misformatted DNS reply\nTrying again in 3600s"));
    EXPECT_GE(count_messages(log, "[0] Resolved 'a.test' (refresh in ~0s):\n\t- 1.2.3.4\n\t- 5.6.7.8"), 1u);
    EXPECT_EQ(count_messages(log, "iptables update command failed"), 0u);
    steering.abort();
    auto ended = runtime::block_on(rt, steering.join());
    (void)ended;
}

// Sends each resolution, closes the queue, and gives the runner's result.
SteeringTaskResult run_updater(runtime::Runtime& rt, const std::string& command,
                               std::vector<HostResolution> resolutions) {
    auto [tx, rx] = runtime::make_queue<HostResolution>(resolutions.size() + 1);
    for (auto& r : resolutions) EXPECT_TRUE(tx.try_send(std::move(r)).has_value());
    { auto closed = std::move(tx); }
    return runtime::block_on(rt, run_iptables_updater(command, std::move(rx)));
}

TEST(SteeringRunner, LogsFailuresAndOutputAndEndsWhenTheQueueCloses) {
    logging::CapturedLines log;
    // Exit 3 when the host is "bad"; always a line on standard error; 2 MiB
    // on standard output for "chatty".
    FakeSudo sudo(
        "echo \"complaint about $3\" >&2\n"
        "[ \"$3\" = chatty ] && head -c 2097152 /dev/zero | tr '\\0' x\n"
        "[ \"$3\" = bad ] && exit 3\nexit 0");
    runtime::Runtime rt({.worker_threads = 2, .blocking_threads = 2});
    const auto result = run_updater(rt, "sudo /s.sh update",
                                    {{"good", {{1, 1, 1, 1}}, {}}, {"bad", {}, {}}, {"chatty", {}, {}}});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "hosts receiver close unexpectedly");
    EXPECT_EQ(sudo.lines(), (std::vector<std::string>{"/s.sh update good 1.1.1.1", "/s.sh update bad",
                                                      "/s.sh update chatty"}));
    // Only the failed run says so; standard error of a run that succeeded is not an error.
    EXPECT_EQ(count_messages(log, "iptables update command failed, stderr:\n"), 1u);
    EXPECT_TRUE(log.has_message("iptables update command failed, stderr:\ncomplaint about bad\n\n"));
    // Output beyond the limit is read and dropped, and the line says so.
    const std::string kept(platform::kChildOutputLimit, 'x');
    EXPECT_TRUE(log.has_message("iptables command stdout:\n" + kept + "\n(" +
                                std::to_string(2097152 - platform::kChildOutputLimit) + " more bytes not kept)\n"));
}

TEST(SteeringRunner, AProgramThatCannotStartIsLoggedAndTheNextResolutionRuns) {
    logging::CapturedLines log;
    runtime::Runtime rt({.worker_threads = 2, .blocking_threads = 2});
    const auto result = run_updater(rt, "velder-no-such-program x", {{"h", {}, {}}});
    EXPECT_FALSE(result.has_value());
    EXPECT_TRUE(log.has_message("Failed to spawn update process: No such file or directory"));
    // Standard input is /dev/null and the child has a session of its own.
    auto probe = runtime::block_on(rt, platform::run_child_on_blocking_pool(update_child_command(
                                           {"sh", "-c", "cat; ps -o sid= -p $$; ps -o sid= -p $PPID"})));
    ASSERT_TRUE(probe.has_value());
    std::istringstream sids(probe->standard_output);
    std::string child_sid, parent_sid;
    sids >> child_sid >> parent_sid;
    EXPECT_NE(child_sid, parent_sid) << probe->standard_output;
}

asio::awaitable<SteeringTaskResult> ends_with(SteeringTaskResult r) { co_return r; }
asio::awaitable<SteeringTaskResult> throws() {
    throw std::runtime_error("boom");
    co_return SteeringTaskResult{};
}

TEST(SteeringMonitors, AClosedQueueEndsAMonitorAndEveryEndIsLogged) {
    logging::CapturedLines log;
    runtime::Runtime rt({.worker_threads = 2, .blocking_threads = 1});
    auto resolver = std::make_shared<testing::MockHostResolver>();
    resolver->expect_lookup().never();
    auto [tx, rx] = runtime::make_queue<HostResolution>(1);
    { auto closed = std::move(rx); }
    const auto ended = runtime::block_on(rt, monitor_host(4, "h", tx, resolver, SteeringPauses{}));
    ASSERT_FALSE(ended.has_value());
    EXPECT_EQ(ended.error(), "[4] hosts receiver closed");

    runtime::block_on(rt, [&]() -> asio::awaitable<void> {
        SteeringTasks tasks;
        const auto ex = co_await asio::this_coro::executor;
        tasks.spawn(ex, ends_with(SteeringTaskResult{}));
        tasks.spawn(ex, ends_with(tl::unexpected(std::string("[0] hosts receiver closed"))));
        tasks.spawn(ex, throws());
        co_await handle_monitor_result(tasks);
    }());
    EXPECT_TRUE(log.has_message("Task finished unexpectedly."));
    EXPECT_TRUE(log.has_message("Monitoring failed (task returned error): [0] hosts receiver closed"));
    EXPECT_EQ(count_messages(log, "Error monitoring host (task panicked): task "), 1u);
}

TEST(AresResolver, AnIpAddressNeedsNoQueryAndIsValidForADay) {
    runtime::Runtime rt({.worker_threads = 2, .blocking_threads = 1});
    auto resolver = make_ares_resolver();
    ASSERT_TRUE(resolver.has_value()) << resolver.error();
    const auto before = runtime::Clock::now();
    auto got = runtime::block_on(rt, (*resolver)->lookup("10.1.2.3"));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->addresses, std::vector<net::IpAddress>{v4(10, 1, 2, 3)});
    EXPECT_GE(got->valid_until, before + 86400s);
    // /etc/hosts answers through the same look-up.
    auto local = runtime::block_on(rt, (*resolver)->lookup("localhost"));
    ASSERT_TRUE(local.has_value()) << local.error().text;
    EXPECT_FALSE(local->addresses.empty());
}

}  // namespace
}  // namespace velder::app::test
