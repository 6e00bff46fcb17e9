#include "proxy/protocols/tcp/passthrough_events.hpp"

#include <string>
#include <utility>

#include "logging/log.hpp"
#include "proxy/connections/base_context_events.hpp"
#include "proxy/protocols/tcp/passthrough.hpp"

namespace velder::proxy {

std::string_view connection_phase_text(ConnectionPhase phase) noexcept {
    return phase == ConnectionPhase::Close ? "close" : "open";
}

controlplane::AccessEvent build_tcp_connection_event(const BaseContext& context, ConnectionPhase phase,
                                                     std::optional<IdentifiedProtocol> protocol) {
    std::optional<std::string> protocol_text;
    if (protocol) protocol_text = std::string(identified_protocol_text(*protocol));
    controlplane::AccessEvent e =
        build_event_context(context, std::nullopt, std::nullopt, context.severity, {}, std::move(protocol_text));
    e.event_type = "tcp." + std::string(connection_phase_text(phase));
    // A directive's own error message is reported once, by the event that
    // acted on it; later events of the connection carry none.
    e.reason = context.error_message;
    e.outcome_result = controlplane::OutcomeResult::Passthrough;
    return e;
}

boost::asio::awaitable<void> report_passthrough_event(const BaseContext& context, ConnectionPhase phase,
                                                      std::optional<IdentifiedProtocol> protocol,
                                                      EventQueuing& queue) {
    std::string text = controlplane::access_event_text(build_tcp_connection_event(context, phase, protocol));
    VELDER_LOG_DEBUG(kTcpPassthroughLogTarget, "Event to log: {}", text);
    co_await queue.queue_event(std::move(text));
}

}  // namespace velder::proxy
