#include "controlplane/command_queue.hpp"

#include <boost/asio/this_coro.hpp>

#include "assessment/agent_assessment.hpp"
#include "assessment/gathering.hpp"
#include "json/writer.hpp"
#include "logging/log.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"
#include "types/backoff.hpp"

namespace velder::controlplane {

namespace asio = boost::asio;

std::string command_request_text(std::string_view agent_assessment_json) {
    std::string out = "{\"agent_assessment\":";
    json::append_json_string(out, agent_assessment_json);
    out += '}';
    return out;
}

namespace {

runtime::Clock::time_point now(const CommandQueueSettings& settings) {
    return settings.now ? settings.now() : runtime::Clock::now();
}

}  // namespace

asio::awaitable<void> run_command_queue_task(std::string endpoint, std::shared_ptr<ControlPlaneClient> client,
                                             std::shared_ptr<const TokenProvider> token_provider,
                                             CommandQueueSettings settings) {
    auto backoff = types::Backoff::start(types::Delay::from_millis(1), types::Delay::from_secs(10), 2);
    std::size_t runs = 0;
    for (;;) {
        co_await connect_with_retry(endpoint, token_provider, settings.channel_options, settings.connect_retry_delay);

        const auto stream_start = now(settings);
        std::string assessment;
        if (settings.agent_assessment) {
            assessment = settings.agent_assessment();
        } else {
            auto gathered = co_await assessment::gather_command_agent_assessment();
            assessment = assessment::serialize_agent_assessment(gathered);
        }
        VELDER_LOG_INFO("korvel_velder", "Starting command queue...");
        auto error = co_await client->get_commands(command_request_text(assessment), settings.prompt_timeout_secs);
        VELDER_LOG_WARN("korvel_velder", "Command queue exited: {}", error.display());
        if (now(settings) - stream_start < settings.restart_window) {
            if (settings.sleep) {
                co_await settings.sleep(backoff.current.to_chrono());
            } else {
                co_await runtime::sleep_for(backoff.current.to_chrono());
            }
            types::next_backoff_delay(backoff);
        } else {
            backoff.reset();
        }
        if (settings.max_runs && ++runs >= *settings.max_runs) co_return;
    }
}

asio::awaitable<void> CommandQueueTaskStarter::start_command_queue(std::string_view endpoint,
                                                                   std::shared_ptr<ControlPlaneClient> client,
                                                                   std::shared_ptr<const TokenProvider> token_provider) {
    std::string url(endpoint);
    auto ex = co_await asio::this_coro::executor;
    runtime::spawn(ex, run_command_queue_task(std::move(url), std::move(client), std::move(token_provider)))
        .detach();
}

}  // namespace velder::controlplane
