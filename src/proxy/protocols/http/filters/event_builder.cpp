#include "proxy/protocols/http/filters/event_builder.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <iterator>
#include <optional>

#include "json/writer.hpp"
#include "logging/log.hpp"
#include "proxy/connections/base_context_events.hpp"
#include "proxy/connections/base_context_ids.hpp"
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

void append_request_application_text(std::string& out, std::string_view protocol, std::string_view method,
                                     std::string_view version, std::string_view uri,
                                     std::span<const ContextHeader> headers) {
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
}

std::string request_application_text(std::string_view protocol, std::string_view method, std::string_view version,
                                     std::string_view uri, std::span<const ContextHeader> headers) {
    std::string out;
    out.reserve(kDetailsReserve);
    append_request_application_text(out, protocol, method, version, uri, headers);
    return out;
}

void put_response_header(std::string& out, bool first, const http::Header& h) {
    std::string_view value = "invalid ASCII";
    if (is_listed_header(h.name, response_redaction_list())) {
        value = kRedactedValue;
    } else if (is_visible_header_text(h.value)) {
        value = h.value;
    }
    out += first ? "{" : ",{";
    // The name in lower case: lowering the written name is the same, as
    // escapes and U+FFFD hold no upper-case ASCII letter.
    const std::size_t name_at = out.size();
    json::append_json_string(out, h.name);
    for (std::size_t i = name_at; i < out.size(); ++i) {
        if (out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] - 'A' + 'a');
    }
    out += ':';
    json::append_json_string(out, value);
    out += '}';
}

// Above this many fields the grouping goes through fields_grouped_by_name;
// below, comparing each name with the earlier ones costs less than its
// lists.
constexpr std::size_t kFieldsGroupedInPlace = 16;

void append_response_application_text(std::string& out, std::string_view protocol, const http::ResponseHead& head) {
    open_details(out, protocol);
    bool first = true;
    const auto& fields = head.headers;
    if (fields.size() > kFieldsGroupedInPlace) {
        for (const http::Header* h : fields_grouped_by_name(fields)) {
            put_response_header(out, first, *h);
            first = false;
        }
    } else {
        // Each name where it first appears, with all of its fields in order.
        for (auto it = fields.begin(); it != fields.end(); ++it) {
            const bool seen = std::any_of(fields.begin(), it, [&](const http::Header& earlier) {
                return http::field_name_equals(earlier.name, it->name);
            });
            if (seen) continue;
            put_response_header(out, first, *it);
            first = false;
            for (auto later = std::next(it); later != fields.end(); ++later) {
                if (http::field_name_equals(later->name, it->name)) put_response_header(out, false, *later);
            }
        }
    }
    out += R"(],"httpResponseCode":)";
    char digits[8];
    out.append(digits, std::to_chars(digits, digits + sizeof digits, static_cast<unsigned>(head.status)).ptr);
    put_member(out, "httpVersion", http_version_text(head.version));
    out += "}}";
}

std::string response_application_text(std::string_view protocol, const http::ResponseHead& head) {
    std::string out;
    out.reserve(kDetailsReserve);
    append_response_application_text(out, protocol, head);
    return out;
}

}  // namespace

ContextHeader header_pair_as_text(const http::Header& header) {
    return {ascii_lowercase(header.name), is_visible_header_text(header.value) ? header.value : "invalid ASCII"};
}

// The record forms: the details go in as text under "application".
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

namespace {

// The details of the event being written, in a buffer each thread reuses.
std::string& details_scratch() {
    thread_local std::string details = [] {
        std::string s;
        s.reserve(1024);
        return s;
    }();
    return details;
}

constexpr std::size_t kDetailsScratchKeep = 64 * 1024;

// protocol "." direction, e.g. "http.request".
struct EventTypeText {
    char bytes[32];
    std::size_t size = 0;
    EventTypeText(std::string_view protocol, MessageDirection direction) {
        const std::string_view d = message_direction_text(direction);
        std::copy(protocol.begin(), protocol.end(), bytes);
        bytes[protocol.size()] = '.';
        std::copy(d.begin(), d.end(), bytes + protocol.size() + 1);
        size = protocol.size() + 1 + d.size();
    }
    std::string_view view() const noexcept { return {bytes, size}; }
};

// The event's text, written from the context and the details in the buffer.
std::string event_text(const HttpFilterContext& context, std::string_view timestamp, MessageDirection direction,
                       std::string& details) {
    const EventTypeText type(connection_protocol_text(context.protocol), direction);
    char event_id[kUuidTextSize];
    write_random_uuid_v4(event_id);
    const auto view = event_context_view(context, timestamp, type.view(), std::string_view(event_id, sizeof event_id),
                                         context.severity);
    std::string text = controlplane::access_event_text(view, "application", details);
    if (details.capacity() > kDetailsScratchKeep) std::string().swap(details);
    return text;
}

}  // namespace

std::string request_event_text(const HttpFilterContext& context) {
    std::string& details = details_scratch();
    details.clear();
    append_request_application_text(details, connection_protocol_text(context.protocol), context.method,
                                    context.version, context.uri, context.headers);
    return event_text(context, context.timestamp, MessageDirection::Request, details);
}

std::string response_event_text(const HttpFilterContext& context, const http::Response& response) {
    std::string& details = details_scratch();
    details.clear();
    append_response_application_text(details, connection_protocol_text(context.protocol), response.head);
    const auto now = controlplane::event_timestamp_text(std::chrono::system_clock::now());
    return event_text(context, now.view(), MessageDirection::Response, details);
}

void EventBuilder::apply(HttpFilterContext& context, WorkloadMessage& message) {
    VELDER_LOG_DEBUG(kLogTarget, "EventBuilder filter start.");
    if (message.request) {
        if (refused()) {
            context.event.reset();
        } else {
            context.event = request_event_text(context);
        }
    } else if (message.response) {
        // An answer of this chain's own is reported by the response chain.
        if (context.response_ready || refused()) {
            context.event.reset();
        } else {
            context.event = response_event_text(context, *message.response);
        }
    }
    VELDER_LOG_DEBUG(kLogTarget, "EventBuilder filter end.");
}

}  // namespace velder::proxy
