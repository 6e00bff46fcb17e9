#include "proxy/protocols/http/filters/event_builder.hpp"

#include <charconv>
#include <optional>

#include "json/writer.hpp"
#include "logging/log.hpp"
#include "proxy/connections/base_context_events.hpp"
#include "proxy/protocols/http/filters/context_setter.hpp"
#include "proxy/protocols/http/filters/header_redaction.hpp"
#include "proxy/protocols/http/filters/request_uri.hpp"

namespace velder::proxy {
namespace {

constexpr const char* kLogTarget = "korvel_proxy::protocols::http::filters::events_builder";

// The details' text: written straight out (keys in byte order, strings
// through the JSON string writer) with room for a handful of headers.
constexpr std::size_t kDetailsReserve = 512;

void open_details(std::string& out, std::string_view protocol) {
    out += '{';
    json::append_json_string(out, protocol);
    out += R"(:{"headers":[)";
}

void put_header(std::string& out, bool first, std::string_view name, std::string_view value) {
    if (!first) out += ',';
    out += '{';
    json::append_json_string(out, name);
    out += ':';
    json::append_json_string(out, value);
    out += '}';
}

// A following member under one of the details' own keys (plain letters).
void put_member(std::string& out, std::string_view key, std::string_view value) {
    out += ",\"";
    out += key;
    out += "\":";
    json::append_json_string(out, value);
}

}  // namespace

ContextHeader header_pair_as_text(const http::Header& header) {
    return {ascii_lowercase(header.name), is_visible_header_text(header.value) ? header.value : "invalid ASCII"};
}

std::string request_application_text(std::string_view protocol, std::string_view method, std::string_view version,
                                      std::string_view uri, std::span<const ContextHeader> headers) {
    std::string out;
    out.reserve(kDetailsReserve);
    open_details(out, protocol);
    bool first = true;
    for (const auto& [name, value] : headers) {
        put_header(out, first, name, value);
        first = false;
    }
    out += ']';
    put_member(out, "httpMethod", method);
    put_member(out, "httpVersion", version);
    put_member(out, "uri", uri);
    out += "}}";
    return out;
}

std::string response_application_text(std::string_view protocol, const http::ResponseHead& head) {
    std::string out;
    out.reserve(kDetailsReserve);
    open_details(out, protocol);
    bool first = true;
    for (const http::Header* h : fields_grouped_by_name(head.headers)) {
        std::string_view value = "invalid ASCII";
        if (is_listed_header(h->name, response_redaction_list())) {
            value = kRedactedValue;
        } else if (is_visible_header_text(h->value)) {
            value = h->value;
        }
        out += first ? "{" : ",{";
        first = false;
        // The name in lower case: lowering the written name is the same, as
        // escapes and U+FFFD hold no upper-case ASCII letter.
        const std::size_t name_at = out.size();
        json::append_json_string(out, h->name);
        for (std::size_t i = name_at; i < out.size(); ++i) {
            if (out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] - 'A' + 'a');
        }
        out += ':';
        json::append_json_string(out, value);
        out += '}';
    }
    out += R"(],"httpResponseCode":)";
    char digits[8];
    out.append(digits, std::to_chars(digits, digits + sizeof digits, static_cast<unsigned>(head.status)).ptr);
    put_member(out, "httpVersion", http_version_text(head.version));
    out += "}}";
    return out;
}

// The details go in as text under "application": no Value tree to build and copy.
controlplane::AccessEvent build_request_event(const HttpFilterContext& context) {
    auto event = build_event_context(context, context.timestamp, MessageDirection::Request, context.severity, {},
                                     std::nullopt);
    event.written_entries.push_back(
        {"application", request_application_text(connection_protocol_text(context.protocol), context.method,
                                                 context.version, context.uri, context.headers)});
    return event;
}

controlplane::AccessEvent build_response_event(const HttpFilterContext& context, const http::Response& response) {
    auto event =
        build_event_context(context, std::nullopt, MessageDirection::Response, context.severity, {}, std::nullopt);
    event.written_entries.push_back(
        {"application", response_application_text(connection_protocol_text(context.protocol), response.head)});
    return event;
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
