#include "proxy/protocols/http/filters/event_builder.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <chrono>
#include <iterator>
#include <memory>
#include <optional>

#include "json/text_buffer.hpp"
#include "json/visible_string.hpp"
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

constexpr std::size_t max_json(std::string_view s) noexcept { return json::json_string_max_size(s.size()); }

// Room for the details' keys, punctuation and status code; the texts come
// on top, and per header its braces, comma and colon.
constexpr std::size_t kDetailsRoom = 64;
constexpr std::size_t kHeaderRoom = 4;

void append_request_application_text(TextBuffer& out, std::string_view protocol, std::string_view method,
                                     std::string_view version, std::string_view uri,
                                     std::span<const ContextHeader> headers) {
    std::size_t room = kDetailsRoom + max_json(protocol) + max_json(method) + max_json(version) + max_json(uri);
    for (const auto& [name, value] : headers) room += kHeaderRoom + max_json(name) + max_json(value);
    json::RoomWriter w(out.room(room));
    w.character('{');
    w.string(protocol);
    w.literal(R"(:{"headers":[)");
    bool first = true;
    for (const auto& [name, value] : headers) {
        if (!first) w.character(',');
        first = false;
        w.character('{');
        w.string(name);
        w.character(':');
        w.string(value);
        w.character('}');
    }
    w.literal(R"(],"httpMethod":)");
    w.string(method);
    w.literal(R"(,"httpVersion":)");
    w.string(version);
    w.literal(R"(,"uri":)");
    w.string(uri);
    w.literal("}}");
    out.commit(w.end());
}

// The high bit of each byte of `w` that is an upper-case ASCII letter;
// exact for every byte.
constexpr std::uint64_t upper_case_bytes(std::uint64_t w) noexcept {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kLows = 0x7F7F7F7F7F7F7F7FULL;
    constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
    const std::uint64_t low7 = w & kLows;
    const std::uint64_t from_a = low7 + kOnes * (0x80 - 'A');
    const std::uint64_t past_z = low7 + kOnes * (0x80 - 'Z' - 1);
    return from_a & ~past_z & ~w & kHighs;
}

// The ASCII letters of [from, to) in lower case, eight bytes at a time (the
// last word overlapping the one before: lowering twice changes nothing);
// under eight bytes, as two overlapping halves.
void lower_ascii_letters(char* from, char* to) noexcept {
    const std::size_t n = static_cast<std::size_t>(to - from);
    if (n < 4) {
        for (char* c = from; c != to; ++c) {
            if (*c >= 'A' && *c <= 'Z') *c = static_cast<char>(*c - 'A' + 'a');
        }
        return;
    }
    if (n < 8) {
        std::uint32_t head;
        std::uint32_t tail;
        std::memcpy(&head, from, sizeof head);
        std::memcpy(&tail, to - 4, sizeof tail);
        std::uint64_t w = head | (std::uint64_t{tail} << 32);
        w |= upper_case_bytes(w) >> 2;
        head = static_cast<std::uint32_t>(w);
        tail = static_cast<std::uint32_t>(w >> 32);
        std::memcpy(from, &head, sizeof head);
        std::memcpy(to - 4, &tail, sizeof tail);
        return;
    }
    const auto lower_word = [](char* at) {
        std::uint64_t w;
        std::memcpy(&w, at, sizeof w);
        w |= upper_case_bytes(w) >> 2;  // 0x80 >> 2 is the case bit 0x20
        std::memcpy(at, &w, sizeof w);
    };
    for (std::size_t i = 0; i + 8 < n; i += 8) lower_word(from + i);
    lower_word(to - 8);
}

bool is_redacted_response_field(std::string_view name) {
    for (std::string_view listed : response_redaction_list()) {
        // Listed names are lower case; only one of the same length can match.
        if (listed.size() == name.size() && http::field_name_equals(name, listed)) return true;
    }
    return false;
}

constexpr std::string_view kInvalidAscii = "invalid ASCII";

// The response details' writer: a header value that is visible with
// nothing to escape, the usual one, is checked and copied in one pass.
class DetailsWriter : public json::RoomWriter {
public:
    using RoomWriter::RoomWriter;

    // False, and nothing counted as written, for any other value.
    bool visible_string(std::string_view s) noexcept {
        char* end = json::write_visible_json_string(at_, s);
        if (end == nullptr) return false;
        at_ = end;
        return true;
    }
};

void put_response_header(DetailsWriter& w, bool first, const http::Header& h) {
    const bool redacted = is_redacted_response_field(h.name);
    if (!first) w.character(',');
    w.character('{');
    // The name in lower case: lowering the written name is the same, as
    // escapes and U+FFFD hold no upper-case ASCII letter.
    char* const name_at = w.end();
    w.string(h.name);
    lower_ascii_letters(name_at, w.end());
    w.character(':');
    if (redacted) {
        w.string(kRedactedValue);
    } else if (!w.visible_string(h.value)) {
        w.string(is_visible_header_text(h.value) ? std::string_view(h.value) : kInvalidAscii);
    }
    w.character('}');
}

// Above this many fields the grouping goes through fields_grouped_by_name;
// below, comparing each name with the earlier ones costs less than its
// lists.
constexpr std::size_t kFieldsGroupedInPlace = 16;

bool same_field_name(const http::Header& a, const http::Header& b) noexcept {
    return a.name.size() == b.name.size() && http::field_name_equals(a.name, b.name);
}

void append_response_application_text(TextBuffer& out, std::string_view protocol, const http::ResponseHead& head) {
    const auto& fields = head.headers;
    const std::string version = http_version_text(head.version);
    constexpr std::size_t kValueAtLeast = std::max(kRedactedValue.size(), kInvalidAscii.size());
    std::size_t room = kDetailsRoom + max_json(protocol) + max_json(version);
    for (const http::Header& h : fields) {
        room += kHeaderRoom + max_json(h.name) + json::json_string_max_size(std::max(h.value.size(), kValueAtLeast));
    }
    DetailsWriter w(out.room(room));
    w.character('{');
    w.string(protocol);
    w.literal(R"(:{"headers":[)");
    bool first = true;
    if (fields.size() > kFieldsGroupedInPlace) {
        for (const http::Header* h : fields_grouped_by_name(fields)) {
            put_response_header(w, first, *h);
            first = false;
        }
    } else {
        // Each name where it first appears, with all of its fields in order.
        for (auto it = fields.begin(); it != fields.end(); ++it) {
            const bool seen =
                std::any_of(fields.begin(), it, [&](const http::Header& earlier) { return same_field_name(earlier, *it); });
            if (seen) continue;
            put_response_header(w, first, *it);
            first = false;
            for (auto later = std::next(it); later != fields.end(); ++later) {
                if (same_field_name(*later, *it)) put_response_header(w, false, *later);
            }
        }
    }
    w.literal(R"(],"httpResponseCode":)");
    w.number(head.status);
    w.literal(R"(,"httpVersion":)");
    w.string(version);
    w.literal("}}");
    out.commit(w.end());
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
    auto event = build_event_context(context, context.timestamp.str(), MessageDirection::Request, context.severity, {},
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

// The directive parts of the directives whose events the thread wrote
// last: most events come under a directive seen just before. A slot knows
// its directive by identity: the weak reference keeps the directive's
// control block, so no other directive can take its place while the slot
// holds it (the directive itself, never changed, may be gone).
struct DirectivePartsSlot {
    const directive::VelderDirective* directive = nullptr;
    std::weak_ptr<const directive::VelderDirective> owner;
    controlplane::DirectivePartsText parts;
};
constexpr std::size_t kDirectivePartsSlots = 4;

[[gnu::noinline]] const controlplane::DirectivePartsText* directive_parts(
    const std::shared_ptr<const directive::VelderDirective>& d, const controlplane::AccessEventView& view) {
    if (!d) return nullptr;
    thread_local std::array<DirectivePartsSlot, kDirectivePartsSlots> slots;
    DirectivePartsSlot& slot = slots[(reinterpret_cast<std::uintptr_t>(d.get()) / 64) % kDirectivePartsSlots];
    if (slot.directive != d.get() || slot.owner.owner_before(d) || d.owner_before(slot.owner)) {
        slot.parts = controlplane::write_directive_parts(view);
        slot.directive = d.get();
        slot.owner = d;
    }
    return &slot.parts;
}

// The event's text, written from the context with a fresh id into the
// thread's event buffer; the details go in where their key falls. Readable
// until the thread writes its next event.
template <class WriteDetails>
std::string_view event_text(const HttpFilterContext& context, std::string_view timestamp, MessageDirection direction,
                            WriteDetails write_details) {
    const EventTypeText type(connection_protocol_text(context.protocol), direction);
    char event_id[kUuidTextSize];
    write_random_uuid_v4(event_id);
    auto view = event_context_view(context, timestamp, type.view(), std::string_view(event_id, sizeof event_id),
                                   context.severity);
    view.directive_parts = directive_parts(context.directive, view);
    write_details(controlplane::begin_event_text(view, kDetailsKey));
    return controlplane::finish_event_text(view, kDetailsKey);
}

std::string_view request_event_view(const HttpFilterContext& context) {
    return event_text(context, context.timestamp, MessageDirection::Request, [&](TextBuffer& out) {
        append_request_application_text(out, connection_protocol_text(context.protocol), context.method,
                                        context.version, context.uri, context.headers);
    });
}

std::string_view response_event_view(const HttpFilterContext& context, const http::Response& response) {
    const auto now = controlplane::event_timestamp_text(std::chrono::system_clock::now());
    return event_text(context, now.view(), MessageDirection::Response, [&](TextBuffer& out) {
        append_response_application_text(out, connection_protocol_text(context.protocol), response.head);
    });
}

}  // namespace

std::string request_event_text(const HttpFilterContext& context) { return std::string(request_event_view(context)); }

std::string response_event_text(const HttpFilterContext& context, const http::Response& response) {
    return std::string(response_event_view(context, response));
}

void EventBuilder::apply(HttpFilterContext& context, WorkloadMessage& message) {
    VELDER_LOG_DEBUG(kLogTarget, "EventBuilder filter start.");
    if (message.request) {
        if (refused()) {
            context.event.reset();
        } else {
            // Copied straight from the thread's buffer into the context's.
            context.event.assign(request_event_view(context));
        }
    } else if (message.response) {
        // An answer of this chain's own is reported by the response chain.
        if (context.response_ready || refused()) {
            context.event.reset();
        } else {
            context.event.assign(response_event_view(context, *message.response));
        }
    }
    VELDER_LOG_DEBUG(kLogTarget, "EventBuilder filter end.");
}

}  // namespace velder::proxy
