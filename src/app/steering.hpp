#pragma once
// Steering: keeps the host's routing rules for the `steering_hosts` in line
// with their DNS records. Once POST /iptables/loaded has said the rules are
// loaded, one monitor per host name resolves it, hands its IPv4 addresses
// to a single runner and sleeps until the records expire; the runner runs
// the routing script ("sudo <script> update <host> <address>...") for each
// resolution, one at a time. Never completes successfully: without hosts it
// waits for ever, otherwise it ends with an error once every task has ended.
//
//   auto steering = run_steering(args->steering_hosts, steering_update_command(),
//                                resolver, iptables_loaded);
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "app/host_resolver.hpp"
#include "net/ip.hpp"
#include "platform/child_process.hpp"
#include "runtime/notify.hpp"
#include "runtime/queue.hpp"
#include "runtime/task_set.hpp"
#include "runtime/time.hpp"

namespace velder::app {

inline constexpr const char* kSteeringLogTarget = "korvel_velder::steering";

// "sudo /opt/korvel/zarv/velder/<version>/scripts/rules.sh update".
std::string steering_update_command();

struct HostResolution {
    std::string host;
    std::vector<net::Ipv4Address> addresses;
    runtime::Clock::time_point valid_until;
};

using ResolutionSender = runtime::QueueSender<HostResolution>;
using ResolutionReceiver = runtime::QueueReceiver<HostResolution>;
// A monitor or the runner: it runs until it fails; its result is the error.
using SteeringTaskResult = tl::expected<void, std::string>;
using SteeringTasks = runtime::TaskSet<SteeringTaskResult>;

struct SteeringPauses {
    std::chrono::milliseconds no_records{std::chrono::seconds(60)};
    std::chrono::milliseconds lookup_error{std::chrono::seconds(120)};
    // The shortest pause between two look-ups of one name, so that a record
    // with a TTL of 0 cannot spin look-ups and script runs.
    std::chrono::milliseconds minimum_refresh{std::chrono::seconds(5)};
};

// Appends each address, in order, in dotted-decimal form.
void format_ipv4_list(const std::vector<net::Ipv4Address>& addresses, std::vector<std::string>& args);

// "[<id>] Resolved '<host>' (refresh in ~<seconds>s):" and a line
// "\n\t- <address>" per address.
std::string dns_resolution_report(std::size_t id, const HostResolution& resolution, std::uint64_t seconds);

// `update_command` split at white space, then the host and its addresses.
std::vector<std::string> update_command_argv(const std::string& update_command, const HostResolution& resolution);

// How an update runs `argv`: its first word looked up on PATH, in a session
// of its own, for as long as it takes, output kept up to the usual cap.
platform::ChildCommand update_child_command(std::vector<std::string> argv);

boost::asio::awaitable<SteeringTaskResult> monitor_host(std::size_t id, std::string host, ResolutionSender sender,
                                                        std::shared_ptr<HostResolver> resolver, SteeringPauses pauses);

// One monitor_host task per name, ids 0, 1, ... in list order, each with its
// own sending end and resolver handle.
SteeringTasks spawn_host_monitors(const boost::asio::any_io_executor& ex, const std::vector<std::string>& hosts,
                                  ResolutionSender sender, const std::shared_ptr<HostResolver>& resolver,
                                  const SteeringPauses& pauses);

boost::asio::awaitable<SteeringTaskResult> run_iptables_updater(std::string update_command,
                                                                ResolutionReceiver receiver);

// Waits until every task of the set has ended, logging each end at error.
// `tasks` is by reference (a task set cannot be copied): callers own it and
// co_await this at once.
boost::asio::awaitable<void> handle_monitor_result(SteeringTasks& tasks);

// With explicit pauses (tests); run_steering uses the defaults.
boost::asio::awaitable<std::string> run_steering_with(std::vector<std::string> hosts, std::string update_command,
                                                      std::shared_ptr<HostResolver> resolver,
                                                      std::shared_ptr<runtime::Notify> iptables_loaded,
                                                      SteeringPauses pauses);

// Completes only with its error text ("monitoring shut down unexpectedly").
boost::asio::awaitable<std::string> run_steering(std::vector<std::string> hosts, std::string update_command,
                                                 std::shared_ptr<HostResolver> resolver,
                                                 std::shared_ptr<runtime::Notify> iptables_loaded);

}  // namespace velder::app
