#pragma once
// The command-queue task: started once by registration, it keeps the
// GetCommands stream to the command service open for ever: connect
// (retrying every second), run get_commands with the agent's assessment,
// and reconnect when it returns, backing off while streams keep failing
// within 10 s of their start.
//
//   CommandQueueTaskStarter starter;   // what start-up hands to registration
//   co_await starter.start_command_queue(ec_url, client, provider);  // spawns the task, detached
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "controlplane/command_channel.hpp"
#include "controlplane/command_queue_starting.hpp"
#include "controlplane/control_plane_client.hpp"
#include "runtime/time.hpp"

namespace velder::controlplane {

// {"agent_assessment":"<the assessment JSON as a JSON string>"}: the text of
// GetCommands and GetConfiguration requests.
std::string command_request_text(std::string_view agent_assessment_json);

struct CommandQueueSettings {
    // Options of each connection attempt; null: from the process-wide options.
    CommandChannelOptionsSource channel_options;
    std::chrono::milliseconds connect_retry_delay = std::chrono::seconds(1);
    std::uint64_t prompt_timeout_secs = 65;
    // A stream that failed sooner than this after its start failed quickly.
    std::chrono::nanoseconds restart_window = std::chrono::seconds(10);
    // The agent assessment's JSON; null: gathered anew for every stream.
    std::function<std::string()> agent_assessment;
    // Stop after this many get_commands runs (tests); none: never.
    std::optional<std::size_t> max_runs;
    // The restart wait and the clock that times a stream; empty:
    // runtime::sleep_for and runtime::Clock::now. Tests record and step them.
    std::function<boost::asio::awaitable<void>(std::chrono::nanoseconds)> sleep;
    std::function<runtime::Clock::time_point()> now;
};

// The task body; returns only after max_runs.
boost::asio::awaitable<void> run_command_queue_task(std::string endpoint, std::shared_ptr<ControlPlaneClient> client,
                                                    std::shared_ptr<const TokenProvider> token_provider,
                                                    CommandQueueSettings settings = {});

// The production starter: holds no state; spawns run_command_queue_task on
// the caller's runtime, detached, and completes at once.
class CommandQueueTaskStarter final : public CommandQueueStarting {
public:
    boost::asio::awaitable<void> start_command_queue(std::string_view endpoint,
                                                     std::shared_ptr<ControlPlaneClient> client,
                                                     std::shared_ptr<const TokenProvider> token_provider) override;
};

}  // namespace velder::controlplane
