#include "proxy/protocols/http/filters/event_builder.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <iterator>
#include <optional>

#include "json/text_buffer.hpp"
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

using json::TextBuffer;

void open_details(TextBuffer& out, std::string_view protocol) {
    out.append('{');
    out.append_json_string(protocol);
    out.append(R"(:{"headers":[)");
}

void put_header(TextBuffer& out, bool first, std::string_view name, std::string_view value) {
    out.append(first ? std::string_view("{") : std::string_view(",{"));
    out.append_json_string(name);
    out.append(':');
    out.append_json_string(value);
    out.append('}');
}

// A following member under one of the details' own keys (plain letters).
void put_member(TextBuffer& out, std::string_view key, std::string_view value) {
    out.append(",\"");
    out.append(key);
    out.append("\":");
    out.append_json_string(value);
}

void append_request_application_text(TextBuffer& out, std::string_view protocol, std::string_view method,
                                     std::string_view version, std::string_view uri,
                                     std::span<const ContextHeader> headers) {
    open_details(out, protocol);
    bool first = true;
    for (const auto& [name, value] : headers) {
        put_header(out, first, name, value);
        first = false;
    }
    out.append(']');
    put_member(out, "httpMethod", method);
    put_member(out, "httpVersion", version);
    put_member(out, "uri", uri);
    out.append("}}");
}

void put_response_header(TextBuffer& out, bool first, const http::Header& h) {
    std::string_view value = "invalid ASCII";
    if (is_listed_header(h.name, response_redaction_list())) {
        value = kRedactedValue;
    } else if (is_visible_header_text(h.value)) {
        value = h.value;
    }
    out.append(first ? std::string_view("{") : std::string_view(",{"));
    // The name in lower case: lowering the written name is the same, as
    // escapes and U+FFFD hold no upper-case ASCII letter.
    const std::size_t name_at = out.size();
    out.append_json_string(h.name);
    char* const written = out.data();
    for (std::size_t i = name_at; i < out.size(); ++i) {
        if (written[i] >= 'A' && written[i] <= 'Z') written[i] = static_cast<char>(written[i] - 'A' + 'a');
    }
    out.append(':');
    out.append_json_string(value);
    out.append('}');
}

// Above this many fields the grouping goes through fields_grouped_by_name;
// below, comparing each name with the earlier ones costs less than its
// lists.
constexpr std::size_t kFieldsGroupedInPlace = 16;

void append_response_application_text(TextBuffer& out, std::string_view protocol, const http::ResponseHead& head) {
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
    out.append(R"(],"httpResponseCode":)");
    constexpr std::size_t kDigits = 5;
    char* at = out.room(kDigits);
    out.commit(std::to_chars(at, at + kDigits, static_cast<unsigned>(head.status)).ptr);
    put_member(out, "httpVersion", http_version_text(head.version));
    out.append("}}");
}

std::string request_application_text(const HttpFilterContext& context) {
    TextBuffer out(kDetailsReserve);
    append_request_application_text(out, connection_protocol_text(context.protocol), context.method,
                                    context.version, context.uri, context.headers);
    return std::string(out.view());
}

std::string response_application_text(const HttpFilterContext& context, const http::ResponseHead& head) {
    TextBuffer out(kDetailsReserve);
    append_response_application_text(out, connection_protocol_text(context.protocol), head);
    return std::string(out.view());
}

}  // namespace

ContextHeader header_pair_as_text(const http::Header& header) {
    return {ascii_lowercase(header.name), is_visible_header_text(header.value) ? header.value : "invalid ASCII"};
}

// The record forms: the details go in as text under "application".
controlplane::AccessEvent build_request_event(const HttpFilterContext& context) {
    auto event = build_event_context(context, context.timestamp, MessageDirection::Request, context.severity, {},
                                     std::nullopt);
    event.written_entries.push_back({"application", request_application_text(context)});
    return event;
}

controlplane::AccessEvent build_response_event(const HttpFilterContext& context, const http::Response& response) {
    auto event =
        build_event_context(context, std::nullopt, MessageDirection::Response, context.severity, {}, std::nullopt);
    event.written_entries.push_back({"application", response_application_text(context, response.head)});
    return event;
}

namespace {

constexpr std::string_view kDetailsKey = "application";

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

// The event's text, written from the context with a fresh id; the details
// go in where their key falls.
template <class WriteDetails>
std::string event_text(const HttpFilterContext& context, std::string_view timestamp, MessageDirection direction,
                       WriteDetails write_details) {
    const EventTypeText type(connection_protocol_text(context.protocol), direction);
    char event_id[kUuidTextSize];
    write_random_uuid_v4(event_id);
    const auto view = event_context_view(context, timestamp, type.view(), std::string_view(event_id, sizeof event_id),
                                         context.severity);
    write_details(controlplane::begin_event_text(view, kDetailsKey));
    return controlplane::end_event_text(view, kDetailsKey);
}

}  // namespace

std::string request_event_text(const HttpFilterContext& context) {
    return event_text(context, context.timestamp, MessageDirection::Request, [&](TextBuffer& out) {
        append_request_application_text(out, connection_protocol_text(context.protocol), context.method,
                                        context.version, context.uri, context.headers);
    });
}

std::string response_event_text(const HttpFilterContext& context, const http::Response& response) {
    const auto now = controlplane::event_timestamp_text(std::chrono::system_clock::now());
    return event_text(context, now.view(), MessageDirection::Response, [&](TextBuffer& out) {
        append_response_application_text(out, connection_protocol_text(context.protocol), response.head);
    });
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
