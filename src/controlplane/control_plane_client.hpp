#pragma once
// The one place through which the agent talks to the command service. Each
// operation takes texts its caller built, obtains a fresh command client
// over the stored command channel, makes one call (or, for get_commands,
// keeps the stream open) and gives plain values or a CommandsError. It also
// writes the log lines of every call.
//
//   std::shared_ptr<ControlPlaneClient> cp = new_control_plane_client();
//   auto d = co_await cp->get_directive(request_json, workload_json, agent_json);  // DirectiveResult or CommandsError
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "controlplane/commands_error.hpp"
#include "controlplane/event_batch.hpp"
#include "controlplane/zarv_commanding.hpp"
#include "directive/directive.hpp"
#include "grpc/metadata.hpp"
#include "logging/line_throttle.hpp"
#include "types/collected_http_data.hpp"

namespace velder::controlplane {

struct ReceivedCredential {
    std::string name;
    std::optional<std::string> value;
    bool used = false;  // the credential resolver's flag; false when received
    bool operator==(const ReceivedCredential&) const = default;
};

struct CredentialsResult {
    std::vector<ReceivedCredential> credentials;  // in the order received
    std::uint32_t ttl_secs = 0;
};

struct DirectiveResult {
    directive::VelderDirective directive;
    std::optional<std::uint32_t> ttl_secs;  // none: do not cache
};

using CollectedDataList = std::shared_ptr<const std::vector<types::CollectedHttpData>>;

class ControlPlaneClient {
public:
    virtual ~ControlPlaneClient() = default;

    // Keeps the GetCommands stream open, answering its prompts; returns only
    // with an error: BrokenChannel after `prompt_timeout_secs` of silence,
    // GrpcResponseError when the stream fails or the server ends it, or
    // NoControlPlaneClientAvailable.
    virtual boost::asio::awaitable<CommandsError> get_commands(std::string agent_assessment,
                                                               std::uint64_t prompt_timeout_secs) = 0;
    virtual boost::asio::awaitable<tl::expected<CredentialsResult, CommandsError>> get_credentials(
        std::string client_request, std::string workload_assessment, std::string agent_assessment,
        std::string directive_id, std::vector<std::string> credential_names, CollectedDataList collection) = 0;
    // The certificate chain text as received.
    virtual boost::asio::awaitable<tl::expected<std::string, CommandsError>> get_certificate(
        std::string client_request, std::string workload_assessment, std::string agent_assessment,
        std::string certificate_signing_request) = 0;
    virtual boost::asio::awaitable<tl::expected<DirectiveResult, CommandsError>> get_directive(
        std::string client_request, std::string workload_assessment, std::string agent_assessment) = 0;
    // The texts are only read: the caller keeps them (to queue them again
    // after a failure) and keeps them alive until the call has completed.
    virtual boost::asio::awaitable<tl::expected<void, CommandsError>> report_events(
        const std::vector<std::string>& events) = 0;
    // report_events for texts the caller added to `batch` (started, not
    // finished): the command layer finishes it and sends its frame as it
    // stands. The texts stay in `batch` for the caller. By default the
    // texts are copied out and given to report_events.
    virtual boost::asio::awaitable<tl::expected<void, CommandsError>> report_event_batch(EventBatchFrame& batch);
};

struct CommandLayerSettings {
    // Null: command_client_from_state.
    CommandClientSource client_source;
    // The deadline of every unary call.
    std::chrono::nanoseconds unary_timeout = std::chrono::seconds(30);
    // What one second of get_commands' prompt limit lasts (shorter in tests).
    std::chrono::nanoseconds prompt_second = std::chrono::seconds(1);
    // Spaces out the failure lines every request may write while the control
    // plane is unreachable (a missing channel, a failed GetPolicy). Null: one
    // of the client's own.
    std::shared_ptr<logging::RepeatedLines> failure_lines;
};

// The production command layer. Without settings it holds nothing of its
// own and reaches the process-wide command channel.
class CommandLayerClient final : public ControlPlaneClient {
public:
    explicit CommandLayerClient(CommandLayerSettings settings = {});

    boost::asio::awaitable<CommandsError> get_commands(std::string agent_assessment,
                                                       std::uint64_t prompt_timeout_secs) override;
    boost::asio::awaitable<tl::expected<CredentialsResult, CommandsError>> get_credentials(
        std::string client_request, std::string workload_assessment, std::string agent_assessment,
        std::string directive_id, std::vector<std::string> credential_names, CollectedDataList collection) override;
    boost::asio::awaitable<tl::expected<std::string, CommandsError>> get_certificate(
        std::string client_request, std::string workload_assessment, std::string agent_assessment,
        std::string certificate_signing_request) override;
    boost::asio::awaitable<tl::expected<DirectiveResult, CommandsError>> get_directive(
        std::string client_request, std::string workload_assessment, std::string agent_assessment) override;
    boost::asio::awaitable<tl::expected<void, CommandsError>> report_events(
        const std::vector<std::string>& events) override;
    boost::asio::awaitable<tl::expected<void, CommandsError>> report_event_batch(EventBatchFrame& batch) override;

    // The client for one operation, or NoControlPlaneClientAvailable with
    // `context` (logged at warn).
    boost::asio::awaitable<tl::expected<std::shared_ptr<ZarvCommanding>, CommandsError>> command_client(
        std::string context) const;
    const CommandLayerSettings& settings() const noexcept { return settings_; }

private:
    CommandLayerSettings settings_;
};

std::shared_ptr<ControlPlaneClient> new_control_plane_client();

// The max-age of the first "cache-control" entry: visible ASCII and tabs
// only; the text after the first "max-age=" up to the next "max-age=" and
// then up to the first comma must be an optional "+" and decimal digits
// fitting 32 bits. Anything else gives none.
std::optional<std::uint32_t> credentials_ttl_from_headers(const grpc::Metadata& metadata);

// "Response { metadata: {..}, message: PolicyResponse { .. }, extensions: Extensions }"
std::string response_debug_form(const grpc::Metadata& metadata, const google::protobuf::Message& message);

inline constexpr const char* kCommandsLogTarget = "korvel_controlplane::commands";
inline constexpr const char* kControlPlaneClientLogTarget = "korvel_controlplane::control_plane_client";

}  // namespace velder::controlplane
