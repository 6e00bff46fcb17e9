// get_commands: the GetCommands stream and its prompt watchdog.
#include <algorithm>
#include <limits>

#include "controlplane/connection_status.hpp"
#include "controlplane/control_plane_client.hpp"
#include "grpc/message_codec.hpp"
#include "logging/log.hpp"
#include "runtime/time.hpp"

namespace velder::controlplane {

namespace asio = boost::asio;

namespace {

// Silence longer than this is as good as for ever, and keeps the timer's
// deadline representable.
constexpr std::chrono::nanoseconds kLongestPromptLimit = std::chrono::hours(24 * 365 * 100);

std::chrono::nanoseconds prompt_limit(std::chrono::nanoseconds second, std::uint64_t secs) {
    if (second.count() <= 0) return std::chrono::nanoseconds(0);
    const auto per = static_cast<std::uint64_t>(second.count());
    const auto most = static_cast<std::uint64_t>(kLongestPromptLimit.count());
    if (secs > most / per) return kLongestPromptLimit;
    return std::chrono::nanoseconds(static_cast<std::int64_t>(secs * per));
}

// `client` is by reference: the caller holds it (a shared pointer) and co_awaits this at once.
asio::awaitable<void> fetch_configuration(ZarvCommanding& client, std::string agent_assessment,
                                          std::chrono::nanoseconds timeout) {
    VELDER_LOG_DEBUG(kCommandsLogTarget, "GetConfiguration start");
    korvel::ConfigurationRequest message;
    message.set_agent_assessment(agent_assessment);
    grpc::Request<korvel::ConfigurationRequest> request(std::move(message));
    request.set_timeout(timeout);
    auto response = co_await client.get_configuration(std::move(request));
    if (response) {
        VELDER_LOG_INFO(kCommandsLogTarget, "Successfully retrieved configuration: {}",
                        response_debug_form(response->metadata, response->message));
    } else {
        VELDER_LOG_ERROR(kCommandsLogTarget, "Unable to get configuration: {}", response.error().display());
    }
}

}  // namespace

asio::awaitable<CommandsError> CommandLayerClient::get_commands(std::string agent_assessment,
                                                                std::uint64_t prompt_timeout_secs) {
    auto client = co_await command_client("Unable to get commands.");
    if (!client) co_return std::move(client.error());
    VELDER_LOG_DEBUG(kCommandsLogTarget, "GetCommands start");
    korvel::CommandRequest message;
    message.set_agent_assessment(agent_assessment);
    grpc::Request<korvel::CommandRequest> request(std::move(message));
    auto response = co_await (*client)->get_commands(std::move(request));
    if (!response) co_return CommandsError::grpc_response_error(response.error().display());
    auto stream = std::move(response->message);
    const auto limit = prompt_limit(settings_.prompt_second, prompt_timeout_secs);

    for (;;) {
        auto item = co_await runtime::with_timeout(limit, stream.next());
        if (!item) {
            set_status_disconnected();
            auto error = CommandsError::broken_channel();
            VELDER_LOG_ERROR(kCommandsLogTarget, "{}", error.display());
            co_return error;
        }
        VELDER_LOG_DEBUG(kCommandsLogTarget, "GetCommands response received");
        if (!*item) co_return CommandsError::grpc_response_error(item->error().display());
        if (!**item) {
            // The server finished the stream: it will never prompt again, so
            // waiting out the timer would only delay the reconnect.
            grpc::Status ended(grpc::StatusCode::Ok, "the server ended the command stream");
            co_return CommandsError::grpc_response_error(ended.display());
        }
        const korvel::CommandResponse& command = ***item;
        if (command.command() == 1) {
            co_await fetch_configuration(**client, agent_assessment, settings_.unary_timeout);
        } else {
            VELDER_LOG_INFO(kCommandsLogTarget, "Unknown command={}", grpc::message_text(command));
        }
    }
}

}  // namespace velder::controlplane
