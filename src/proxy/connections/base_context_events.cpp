#include "proxy/connections/base_context_events.hpp"

#include <stdexcept>
#include <utility>

#include "proxy/connections/base_context_ids.hpp"

namespace velder::proxy {

std::string_view message_direction_text(MessageDirection d) noexcept {
    return d == MessageDirection::Response ? "response" : "request";
}

std::optional<std::string> event_reason(const BaseContext& context) {
    if (context.error_message) return context.error_message;
    if (context.directive && context.directive->error) return context.directive->error->message;
    return context.error_detail;
}

namespace {

std::optional<std::string_view> reason_view(const BaseContext& context) {
    if (context.error_message) return *context.error_message;
    if (context.directive && context.directive->error) return context.directive->error->message;
    if (context.error_detail) return *context.error_detail;
    return std::nullopt;
}

}  // namespace

controlplane::AccessEvent build_event_context(const BaseContext& context, std::optional<std::string> timestamp,
                                              std::optional<MessageDirection> direction,
                                              directive::EventSeverity severity,
                                              std::vector<json::Value> extra_entries,
                                              std::optional<std::string> identified_protocol) {
    if (!context.client_addr) throw std::logic_error("no client_socket_addr in context");

    controlplane::AccessEvent e;
    e.timestamp = timestamp ? std::move(*timestamp) : event_timestamp();
    e.reason = event_reason(context);
    e.event_type = std::string(connection_protocol_text(context.protocol)) + ".";
    if (direction) e.event_type += message_direction_text(*direction);
    e.connection_id = context.connection_id;
    e.event_id = new_event_id();
    if (const auto& d = context.directive) {
        e.policy_id = d->id;
        if (d->client_workload) e.client_workload = controlplane::EventWorkload{d->client_workload->id, d->client_workload->name};
        e.server_workload = controlplane::EventWorkload{d->server_workload.id, d->server_workload.name};
        e.resource_set_id = d->resource_set_id;
    }
    e.client_address = *context.client_addr;
    e.server_workload_host = context.target_authority;
    e.server_address = context.server_workload_addr;
    e.proxy_port = context.proxy_port;
    e.outcome_result = context.result;
    e.severity = severity;
    e.extra_entries = std::move(extra_entries);
    e.identified_protocol = std::move(identified_protocol);
    return e;
}

controlplane::AccessEventView event_context_view(const BaseContext& context, std::string_view timestamp,
                                                 std::string_view event_type, std::string_view event_id,
                                                 directive::EventSeverity severity) {
    if (!context.client_addr) throw std::logic_error("no client_socket_addr in context");

    controlplane::AccessEventView e;
    e.timestamp = timestamp;
    e.reason = reason_view(context);
    e.event_type = event_type;
    e.connection_id = context.connection_id;
    e.event_id = event_id;
    if (const auto& d = context.directive) {
        e.policy_id = d->id;
        if (d->client_workload) {
            e.client_workload = controlplane::EventWorkloadView{d->client_workload->id, d->client_workload->name};
        }
        e.server_workload = controlplane::EventWorkloadView{d->server_workload.id, d->server_workload.name};
        e.resource_set_id = d->resource_set_id;
    }
    e.client_address = *context.client_addr;
    e.server_workload_host = context.target_authority;
    e.server_address = context.server_workload_addr;
    e.proxy_port = context.proxy_port;
    e.outcome_result = context.result;
    e.severity = severity;
    return e;
}

}  // namespace velder::proxy
