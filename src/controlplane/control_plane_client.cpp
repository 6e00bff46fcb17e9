#include "controlplane/control_plane_client.hpp"

#include <limits>

#include "controlplane/event_batch.hpp"
#include "grpc/message_codec.hpp"
#include "grpc/text_escape.hpp"
#include "logging/log.hpp"
#include "base/error_chain.hpp"

namespace velder::controlplane {

namespace asio = boost::asio;

CommandLayerClient::CommandLayerClient(CommandLayerSettings settings) : settings_(std::move(settings)) {
    if (!settings_.client_source) settings_.client_source = command_client_from_state;
    if (!settings_.failure_lines) settings_.failure_lines = std::make_shared<logging::RepeatedLines>();
}

std::shared_ptr<ControlPlaneClient> new_control_plane_client() { return std::make_shared<CommandLayerClient>(); }

asio::awaitable<tl::expected<std::shared_ptr<ZarvCommanding>, CommandsError>> CommandLayerClient::command_client(
    std::string context) const {
    auto client = co_await settings_.client_source();
    if (client) co_return client;
    auto error = CommandsError::no_control_plane_client().with_context(context);
    settings_.failure_lines->write(logging::Level::warn, kControlPlaneClientLogTarget, error.display());
    co_return tl::make_unexpected(std::move(error));
}

asio::awaitable<tl::expected<DirectiveResult, CommandsError>> CommandLayerClient::get_directive(
    std::string client_request, std::string workload_assessment, std::string agent_assessment) {
    auto client = co_await command_client("Unable to get directive.");
    if (!client) co_return tl::make_unexpected(std::move(client.error()));
    VELDER_LOG_DEBUG(kCommandsLogTarget, "GetPolicy start");
    korvel::PolicyRequest message;
    message.set_client_request(std::move(client_request));
    message.set_agent_assessment(std::move(agent_assessment));
    message.set_workload_assessment(std::move(workload_assessment));
    grpc::Request<korvel::PolicyRequest> request(std::move(message));
    request.set_timeout(settings_.unary_timeout);
    auto response = co_await (*client)->get_policy(std::move(request));
    VELDER_LOG_DEBUG(kCommandsLogTarget, "GetPolicy response ={}",
                     response ? response_debug_form(response->metadata, response->message)
                              : response.error().debug_form());
    if (!response) {
        auto text = base::format_error_chain(response.error());
        settings_.failure_lines->write(logging::Level::error, kCommandsLogTarget, text);
        co_return tl::make_unexpected(CommandsError::grpc_response_error(std::move(text)));
    }
    auto directive = directive::parse_velder_directive(response->message.policy());
    if (!directive) co_return tl::make_unexpected(CommandsError::payload_parse_failure(directive.error().text()));
    DirectiveResult result{std::move(*directive), credentials_ttl_from_headers(response->metadata)};
    co_return result;
}

asio::awaitable<tl::expected<std::string, CommandsError>> CommandLayerClient::get_certificate(
    std::string client_request, std::string workload_assessment, std::string agent_assessment,
    std::string certificate_signing_request) {
    auto client = co_await command_client("Unable to get certificate.");
    if (!client) co_return tl::make_unexpected(std::move(client.error()));
    VELDER_LOG_DEBUG(kCommandsLogTarget, "GetCertificate start");
    korvel::CertificateRequest message;
    message.set_client_request(std::move(client_request));
    message.set_agent_assessment(std::move(agent_assessment));
    message.set_workload_assessment(std::move(workload_assessment));
    message.set_certificate_signing_request(std::move(certificate_signing_request));
    grpc::Request<korvel::CertificateRequest> request(std::move(message));
    request.set_timeout(settings_.unary_timeout);
    auto response = co_await (*client)->get_certificate(std::move(request));
    VELDER_LOG_DEBUG(kCommandsLogTarget, "GetCertificate end");
    if (!response) {
        auto text = base::format_error_chain(response.error());
        // Every decrypting tunnel without a key pair asks: in an outage, one line a second.
        VELDER_LOG_SPACED(*settings_.failure_lines, logging::Level::error, kCommandsLogTarget,
                          "Unable to get the certificate chain", "Unable to get the certificate chain: {}", text);
        co_return tl::make_unexpected(CommandsError::grpc_response_error(std::move(text)));
    }
    co_return std::move(*response->message.mutable_certificate_chain());
}

asio::awaitable<tl::expected<void, CommandsError>> ControlPlaneClient::report_event_batch(EventBatchFrame& batch) {
    co_return co_await report_events(batch.texts());
}

asio::awaitable<tl::expected<void, CommandsError>> CommandLayerClient::report_events(
    const std::vector<std::string>& events) {
    EventBatchFrame batch;
    batch.start_unchecked(events);
    co_return co_await report_event_batch(batch);
}

asio::awaitable<tl::expected<void, CommandsError>> CommandLayerClient::report_event_batch(EventBatchFrame& batch) {
    auto client = co_await command_client("Unable to report events.");
    if (!client) co_return tl::make_unexpected(std::move(client.error()));
    batch.finish();
    if (!batch.parse_errors().empty())
        VELDER_LOG_ERROR(kCommandsLogTarget, "Could not deserialize some events: {}",
                         parse_errors_debug_text(batch.parse_errors()));
    VELDER_LOG_DEBUG(kCommandsLogTarget, "Preparing events to send...");
    grpc::FramedRequest request;
    // Shared, not copied: after a failure the batch still holds its texts
    // (queued again) and its body (logged).
    request.message = batch.shared_frame();
    request.timeout = settings_.unary_timeout;
    auto response = co_await (*client)->report_framed_events(std::move(request));
    if (!response) {
        auto text = base::format_error_chain(response.error());
        VELDER_LOG_WARN(kCommandsLogTarget, "{}", text);
        VELDER_LOG_WARN(kCommandsLogTarget, "Failed to report events: {}", grpc::quote_escaped(batch.body()));
        co_return tl::make_unexpected(CommandsError::grpc_response_error(std::move(text)));
    }
    co_return tl::expected<void, CommandsError>{};
}

std::optional<std::uint32_t> credentials_ttl_from_headers(const grpc::Metadata& metadata) {
    auto value = metadata.get("cache-control");
    if (!value) return std::nullopt;
    for (char c : *value) {
        const auto u = static_cast<unsigned char>(c);
        if (u != '\t' && (u < 0x20 || u > 0x7E)) return std::nullopt;
    }
    constexpr std::string_view kMaxAge = "max-age=";
    const auto first = value->find(kMaxAge);
    if (first == std::string_view::npos) return std::nullopt;
    std::string_view piece = value->substr(first + kMaxAge.size());
    if (auto next = piece.find(kMaxAge); next != std::string_view::npos) piece = piece.substr(0, next);
    if (auto comma = piece.find(','); comma != std::string_view::npos) piece = piece.substr(0, comma);
    if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
    if (piece.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : piece) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
        if (n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    }
    return static_cast<std::uint32_t>(n);
}

std::string response_debug_form(const grpc::Metadata& metadata, const google::protobuf::Message& message) {
    return "Response { metadata: " + metadata.debug_form() + ", message: " + grpc::message_text(message) +
           ", extensions: Extensions }";
}

}  // namespace velder::controlplane
