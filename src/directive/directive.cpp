#include "directive/directive.hpp"

namespace velder::directive {

std::string_view event_severity_text(EventSeverity s) noexcept {
    switch (s) {
        case EventSeverity::Warning: return "Warning";
        case EventSeverity::Error: return "Error";
        case EventSeverity::Info: break;
    }
    return "Info";
}

const json::Enum<EventSeverity>& json_enum(const EventSeverity*) {
    static const auto e = json::Enum<EventSeverity>("EventSeverity")
                              .variant(EventSeverity::Info, "Info", "Info", {"info"})
                              .variant(EventSeverity::Warning, "Warning", "Warning", {"warning"})
                              .variant(EventSeverity::Error, "Error", "Error", {"error"})
                              .expecting("enum EventSeverity");
    return e;
}

const json::Record<ClientWorkload>& json_record(const ClientWorkload*) {
    static const auto r = json::Record<ClientWorkload>("ClientWorkload")
                              .optional("id", &ClientWorkload::id)
                              .optional("name", &ClientWorkload::name)
                              .defaulted("tls", &ClientWorkload::tls, json::NullAsDefault<bool>{});
    return r;
}

const json::Record<ErrorMessage>& json_record(const ErrorMessage*) {
    static const auto r = json::Record<ErrorMessage>("ErrorMessage")
                              .required("message", &ErrorMessage::message)
                              .required("severity", &ErrorMessage::severity);
    return r;
}

const json::Record<Agent>& json_record(const Agent*) {
    static const auto r =
        json::Record<Agent>("Agent").required({"collect_requests", "collect"}, &Agent::collect_requests);
    return r;
}

const json::Record<VelderDirective>& json_record(const VelderDirective*) {
    using T = VelderDirective;
    static const auto r = json::Record<T>("VelderDirective")
                              .required("version", &T::version)
                              .required("id", &T::id)
                              .optional({"resource_set_id", "resourceSetId"}, &T::resource_set_id)
                              .required({"issued_at", "issuedAt"}, &T::issued_at)
                              .required({"expiration_time", "expirationTime"}, &T::expiration_time)
                              .optional({"client_workload", "clientWorkload"}, &T::client_workload)
                              .required({"server_workload", "targetWorkload"}, &T::server_workload)
                              .optional("error", &T::error)
                              .optional("agent", &T::agent)
                              .optional({"zarv_functions", "zarvFunctions"}, &T::zarv_functions);
    return r;
}

tl::expected<VelderDirective, DirectiveError> parse_velder_directive(std::string_view text) {
    auto d = json::from_text<VelderDirective>(text);
    if (!d) return tl::unexpected(DirectiveError(std::move(d.error())));
    return std::move(*d);
}

tl::expected<VelderDirective, DirectiveError> parse_velder_directive_from_value(const json::Value& value) {
    auto d = json::from_value<VelderDirective>(value);
    if (!d) return tl::unexpected(DirectiveError(std::move(d.error())));
    return std::move(*d);
}

std::string directive_id(const VelderDirective& d) { return d.id; }

std::optional<std::string> directive_target_host(const VelderDirective& d) {
    if (!d.server_workload.service_endpoint) return std::nullopt;
    return d.server_workload.service_endpoint->host;
}

std::optional<std::string> directive_target_address(const VelderDirective& d) {
    const auto& endpoint = d.server_workload.service_endpoint;
    if (!endpoint) return std::nullopt;
    return endpoint->host + ":" + std::to_string(endpoint->port);
}

VelderDirective clone_velder_directive(const VelderDirective& d) { return d; }

std::optional<std::pair<std::optional<std::string>, std::optional<std::string>>> clone_directive_server_workload(
    const VelderDirective* d) {
    if (!d) return std::nullopt;
    return std::make_pair(d->server_workload.id, d->server_workload.name);
}

std::string debug_text(const VelderDirective& d) { return json::debug_text(d); }

}  // namespace velder::directive
