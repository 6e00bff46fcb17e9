#include "proxy/protocols/http/filters/event_builder.hpp"

#include <optional>

#include "logging/log.hpp"
#include "proxy/connections/base_context_events.hpp"
#include "proxy/protocols/http/filters/context_setter.hpp"
#include "proxy/protocols/http/filters/header_redaction.hpp"
#include "proxy/protocols/http/filters/request_uri.hpp"

namespace velder::proxy {
namespace {

constexpr const char* kLogTarget = "korvel_proxy::protocols::http::filters::events_builder";

json::Value headers_json(const std::vector<ContextHeader>& headers) {
    json::Value::Array out;
    out.reserve(headers.size());
    for (const auto& [name, value] : headers) out.emplace_back(json::Value::Object{{name, json::Value(value)}});
    return out;
}

json::Value wrap(std::string_view protocol, json::Value::Object fields) {
    json::Value::Object by_protocol;
    by_protocol.emplace(std::string(protocol), std::move(fields));
    return json::Value::Object{{"application", json::Value(std::move(by_protocol))}};
}

}  // namespace

ContextHeader header_pair_as_text(const http::Header& header) {
    return {ascii_lowercase(header.name), is_visible_header_text(header.value) ? header.value : "invalid ASCII"};
}

json::Value request_application_details(std::string_view protocol, std::string method, std::string version,
                                        std::string uri, const std::vector<ContextHeader>& headers) {
    return wrap(protocol, {{"headers", headers_json(headers)},
                           {"httpMethod", json::Value(std::move(method))},
                           {"httpVersion", json::Value(std::move(version))},
                           {"uri", json::Value(std::move(uri))}});
}

json::Value response_application_details(std::string_view protocol, std::string version,
                                         const std::vector<ContextHeader>& headers, std::uint16_t status) {
    return wrap(protocol, {{"headers", headers_json(headers)},
                           {"httpResponseCode", json::Value(static_cast<unsigned>(status))},
                           {"httpVersion", json::Value(std::move(version))}});
}

controlplane::AccessEvent build_request_event(const HttpFilterContext& context) {
    auto details = request_application_details(connection_protocol_text(context.protocol), context.method,
                                               context.version, context.uri, context.headers);
    return build_event_context(context, context.timestamp, MessageDirection::Request, context.severity,
                               {std::move(details)}, std::nullopt);
}

controlplane::AccessEvent build_response_event(const HttpFilterContext& context, const http::Response& response) {
    std::vector<ContextHeader> headers;
    headers.reserve(response.head.headers.size());
    for (const http::Header* h : fields_grouped_by_name(response.head.headers)) headers.push_back(header_pair_as_text(*h));
    auto details = response_application_details(connection_protocol_text(context.protocol),
                                                http_version_text(response.head.version), redact_set_cookie(headers),
                                                response.head.status);
    return build_event_context(context, std::nullopt, MessageDirection::Response, context.severity,
                               {std::move(details)}, std::nullopt);
}

boost::asio::awaitable<void> EventBuilder::filter(HttpFilterContext& context, WorkloadMessage& message) {
    VELDER_LOG_DEBUG(kLogTarget, "EventBuilder filter start.");
    if (message.request) {
        if (refused()) {
            context.event.reset();
        } else {
            context.event = build_request_event(context);
        }
    } else if (message.response) {
        // An answer of this chain's own is reported by the response chain.
        if (context.response_ready || refused()) {
            context.event.reset();
        } else {
            context.event = build_response_event(context, *message.response);
        }
    }
    VELDER_LOG_DEBUG(kLogTarget, "EventBuilder filter end.");
    co_return;
}

}  // namespace velder::proxy
