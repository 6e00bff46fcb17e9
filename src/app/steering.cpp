#include "app/steering.hpp"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <utility>
#include <variant>

#include <boost/asio/this_coro.hpp>

#include "app/build_info.hpp"
#include "logging/log.hpp"
#include "runtime/select.hpp"
#include "runtime/task.hpp"
#include "types/cli_parser.hpp"

namespace velder::app {

namespace asio = boost::asio;

namespace {

// ["a", "b"]: each name quoted, with backslash escapes.
std::string quoted_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ", ";
        out += '"';
        for (unsigned char c : items[i]) {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                default:
                    if (c < 0x20 || c == 0x7f) {
                        char buf[12];
                        std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                        out += buf;
                    } else {
                        out += static_cast<char>(c);
                    }
            }
        }
        out += '"';
    }
    return out + "]";
}

std::vector<std::string> split_words(const std::string& text) {
    std::vector<std::string> words;
    std::string word;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
            if (!word.empty()) words.push_back(std::move(word));
            word.clear();
        } else {
            word += c;
        }
    }
    if (!word.empty()) words.push_back(std::move(word));
    return words;
}

std::string captured_text(const std::string& kept, std::size_t dropped) {
    std::string text = types::cli::lossy_utf8(kept);
    if (dropped > 0) text += "\n(" + std::to_string(dropped) + " more bytes not kept)";
    return text;
}

std::string closed_text(std::size_t id) { return "[" + std::to_string(id) + "] hosts receiver closed"; }

}  // namespace

std::string steering_update_command() {
    return "sudo /opt/korvel/zarv/velder/" + std::string(kBuildVersion) + "/scripts/rules.sh update";
}

void format_ipv4_list(const std::vector<net::Ipv4Address>& addresses, std::vector<std::string>& args) {
    for (const auto& a : addresses) args.push_back(net::format_ipv4(a));
}

std::string dns_resolution_report(std::size_t id, const HostResolution& resolution, std::uint64_t seconds) {
    std::string out = "[" + std::to_string(id) + "] Resolved '" + resolution.host + "' (refresh in ~" +
                      std::to_string(seconds) + "s):";
    for (const auto& a : resolution.addresses) out += "\n\t- " + net::format_ipv4(a);
    return out;
}

std::vector<std::string> update_command_argv(const std::string& update_command, const HostResolution& resolution) {
    std::vector<std::string> argv = split_words(update_command);
    argv.push_back(resolution.host);
    format_ipv4_list(resolution.addresses, argv);
    return argv;
}

platform::ChildCommand update_child_command(std::vector<std::string> argv) {
    platform::ChildCommand command;
    if (!argv.empty()) {
        command.program = std::move(argv.front());
        command.args.assign(std::make_move_iterator(argv.begin() + 1), std::make_move_iterator(argv.end()));
    }
    command.search_path = true;
    command.own_session = true;
    command.time_limit = std::nullopt;
    return command;
}

asio::awaitable<SteeringTaskResult> monitor_host(std::size_t id, std::string host, ResolutionSender sender,
                                                 std::shared_ptr<HostResolver> resolver, SteeringPauses pauses) {
    const std::string prefix = "[" + std::to_string(id) + "]";
    VELDER_LOG_DEBUG(kSteeringLogTarget, "{} Monitoring host: {}", prefix, host);
    for (;;) {
        if (sender.is_closed()) co_return tl::unexpected(closed_text(id));
        auto answer = co_await resolver->lookup(host);
        if (answer) {
            HostResolution resolution{host, {}, answer->valid_until};
            for (const auto& a : answer->addresses) {
                if (const auto* v4 = std::get_if<net::Ipv4Address>(&a)) resolution.addresses.push_back(*v4);
            }
            const auto left = std::max(resolution.valid_until - runtime::Clock::now(), runtime::Clock::duration::zero());
            const auto pause = std::max<runtime::Clock::duration>(left, pauses.minimum_refresh);
            if (logging::enabled(logging::Level::debug)) {
                const auto secs = std::chrono::duration_cast<std::chrono::seconds>(pause).count();
                VELDER_LOG_DEBUG(kSteeringLogTarget, "{}",
                                 dns_resolution_report(id, resolution, static_cast<std::uint64_t>(secs)));
            }
            auto sent = co_await sender.send(std::move(resolution));
            if (!sent) co_return tl::unexpected(closed_text(id));
            co_await runtime::sleep_for(pause);
        } else if (answer.error().no_records) {
            VELDER_LOG_DEBUG(kSteeringLogTarget, "{} No records found for host '{}': {}\nTrying again in {}s", prefix,
                             host, answer.error().text,
                             std::chrono::duration_cast<std::chrono::seconds>(pauses.no_records).count());
            co_await runtime::sleep_for(pauses.no_records);
        } else {
            VELDER_LOG_ERROR(kSteeringLogTarget, "{} Error resolving host '{}': {}\nTrying again in {}s", prefix, host,
                             answer.error().text,
                             std::chrono::duration_cast<std::chrono::seconds>(pauses.lookup_error).count());
            co_await runtime::sleep_for(pauses.lookup_error);
        }
    }
}

SteeringTasks spawn_host_monitors(const asio::any_io_executor& ex, const std::vector<std::string>& hosts,
                                  ResolutionSender sender, const std::shared_ptr<HostResolver>& resolver,
                                  const SteeringPauses& pauses) {
    SteeringTasks tasks;
    for (std::size_t id = 0; id < hosts.size(); ++id) {
        tasks.spawn(ex, monitor_host(id, hosts[id], sender, resolver, pauses));
    }
    return tasks;  // `sender` goes here: only the monitors hold sending ends
}

asio::awaitable<SteeringTaskResult> run_iptables_updater(std::string update_command, ResolutionReceiver receiver) {
    for (;;) {
        auto resolution = co_await receiver.recv();
        if (!resolution) co_return tl::unexpected(std::string("hosts receiver close unexpectedly"));
        auto done = co_await platform::run_child_on_blocking_pool(
            update_child_command(update_command_argv(update_command, *resolution)));
        if (!done) {
            const auto& error = done.error();
            VELDER_LOG_ERROR(kSteeringLogTarget, "Failed to spawn update process: {}",
                             error.system_text.empty() ? error.message : error.system_text);
            continue;
        }
        VELDER_LOG_DEBUG(kSteeringLogTarget, "iptables command stdout:\n{}\n",
                         captured_text(done->standard_output, done->dropped_output));
        if (done->exit_code != 0) {
            VELDER_LOG_ERROR(kSteeringLogTarget, "iptables update command failed, stderr:\n{}\n",
                             captured_text(done->standard_error, done->dropped_error));
        }
    }
}

asio::awaitable<void> handle_monitor_result(SteeringTasks& tasks) {
    while (auto ended = co_await tasks.join_next()) {
        if (!ended->result) {
            VELDER_LOG_ERROR(kSteeringLogTarget, "Error monitoring host (task panicked): {}",
                             ended->result.error().to_string());
        } else if (!*ended->result) {
            VELDER_LOG_ERROR(kSteeringLogTarget, "Monitoring failed (task returned error): {}",
                             ended->result->error());
        } else {
            VELDER_LOG_ERROR(kSteeringLogTarget, "Task finished unexpectedly.");
        }
    }
}

asio::awaitable<std::string> run_steering_with(std::vector<std::string> hosts, std::string update_command,
                                               std::shared_ptr<HostResolver> resolver,
                                               std::shared_ptr<runtime::Notify> iptables_loaded,
                                               SteeringPauses pauses) {
    if (hosts.empty()) {
        VELDER_LOG_INFO(kSteeringLogTarget, "No hosts for steering");
        co_return co_await runtime::never<std::string>();
    }
    VELDER_LOG_INFO(kSteeringLogTarget, "Waiting for iptables to be loaded.");
    co_await iptables_loaded->notified();
    VELDER_LOG_INFO(kSteeringLogTarget, "iptables notification received, starting steering for: {}",
                    quoted_list(hosts));

    const auto ex = co_await asio::this_coro::executor;
    auto [sender, receiver] = runtime::make_queue<HostResolution>(hosts.size());
    auto runner = run_iptables_updater(std::move(update_command), std::move(receiver));
    SteeringTasks tasks = spawn_host_monitors(ex, hosts, std::move(sender), resolver, pauses);
    tasks.spawn(ex, std::move(runner));
    co_await handle_monitor_result(tasks);
    co_return std::string("monitoring shut down unexpectedly");
}

asio::awaitable<std::string> run_steering(std::vector<std::string> hosts, std::string update_command,
                                          std::shared_ptr<HostResolver> resolver,
                                          std::shared_ptr<runtime::Notify> iptables_loaded) {
    co_return co_await run_steering_with(std::move(hosts), std::move(update_command), std::move(resolver),
                                         std::move(iptables_loaded), SteeringPauses{});
}

}  // namespace velder::app
