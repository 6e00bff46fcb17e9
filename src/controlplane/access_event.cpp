#include "controlplane/access_event.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "json/compact_text.hpp"
#include "json/text_buffer.hpp"
#include "json/writer.hpp"

namespace velder::controlplane {

namespace {

using json::TextBuffer;

// The event's own keys are plain ASCII letters: each is written with the
// punctuation around it as one literal ("lead"), e.g. R"(,"eventId":)".
void put_key(TextBuffer& out, std::string_view key) {
    out.append('"');
    out.append(key);
    out.append("\":");
}

// A key a producer gave.
void put_extra_key(TextBuffer& out, std::string_view key) {
    out.append_json_string(key);
    out.append(':');
}

void put_text(TextBuffer& out, std::string_view lead, std::string_view value) {
    out.append(lead);
    out.append_json_string(value);
}

void put_optional_text(TextBuffer& out, std::string_view lead, std::optional<std::string_view> value) {
    out.append(lead);
    if (value) {
        out.append_json_string(*value);
    } else {
        out.append("null");
    }
}

void put_unsigned(TextBuffer& out, std::string_view lead, unsigned value) {
    out.append(lead);
    constexpr std::size_t kDigits = 10;
    char* at = out.room(kDigits);
    out.commit(std::to_chars(at, at + kDigits, value).ptr);
}

// An address's text holds nothing to escape. IPv4, the usual case, is
// written here without building a string first.
void put_ip(TextBuffer& out, std::string_view lead, const net::IpAddress& ip) {
    out.append(lead);
    if (const auto* v4 = std::get_if<net::Ipv4Address>(&ip)) {
        char* at = out.room(17);
        *at++ = '"';
        for (std::size_t i = 0; i < v4->size(); ++i) {
            if (i != 0) *at++ = '.';
            at = std::to_chars(at, at + 3, unsigned{(*v4)[i]}).ptr;
        }
        *at++ = '"';
        out.commit(at);
        return;
    }
    out.append_json_string(net::format_ip(ip));
}

void put_workload(TextBuffer& out, std::string_view lead, const std::optional<EventWorkloadView>& w) {
    out.append(lead);
    if (!w) {
        out.append("null");
        return;
    }
    put_optional_text(out, R"({"id":)", w->id);
    put_optional_text(out, R"(,"name":)", w->name);
    out.append('}');
}

// The built-in top-level entries, keys in byte order.
enum class Part : std::uint8_t { Meta, Network, Outcome, Version, Workload };
constexpr std::array<std::pair<std::string_view, Part>, 5> kParts{{{"meta", Part::Meta},
                                                                   {"network", Part::Network},
                                                                   {"outcome", Part::Outcome},
                                                                   {"version", Part::Version},
                                                                   {"workload", Part::Workload}}};

void put_part(TextBuffer& out, const AccessEventView& e, Part part) {
    switch (part) {
        case Part::Meta:
            put_text(out, R"({"action":"forward","connectionId":)", e.connection_id);
            put_text(out, R"(,"eventId":)", e.event_id);
            put_text(out, R"(,"eventType":)", e.event_type);
            if (e.identified_protocol) put_text(out, R"(,"identifiedProtocol":)", *e.identified_protocol);
            put_optional_text(out, R"(,"policyId":)", e.policy_id);
            if (e.resource_set_id) put_text(out, R"(,"resourceSetId":)", *e.resource_set_id);
            out.append(R"(,"severity":")");
            out.append(directive::event_severity_text(e.severity));
            out.append('"');
            put_text(out, R"(,"timestamp":)", e.timestamp);
            out.append('}');
            return;
        case Part::Network:
            put_ip(out, R"({"clientWorkloadIP":)", e.client_address.ip);
            put_unsigned(out, R"(,"clientWorkloadPort":)", e.client_address.port);
            put_unsigned(out, R"(,"proxyPort":)", e.proxy_port);
            put_optional_text(out, R"(,"serverWorkloadHost":)", e.server_workload_host);
            if (e.server_address) {
                put_ip(out, R"(,"serverWorkloadIP":)", e.server_address->ip);
                put_unsigned(out, R"(,"serverWorkloadPort":)", e.server_address->port);
            } else {
                out.append(R"(,"serverWorkloadIP":null,"serverWorkloadPort":null)");
            }
            out.append(R"(,"transportProtocol":"TCP"})");
            return;
        case Part::Outcome:
            if (e.reason) put_text(out, R"({"reason":)", *e.reason);
            out.append(e.reason ? R"(,"result":")" : R"({"result":")");
            out.append(outcome_result_text(e.outcome_result));
            out.append("\"}");
            return;
        case Part::Version: out.append(R"("1.0.0")"); return;
        case Part::Workload:
            put_workload(out, R"({"client":)", e.client_workload);
            put_workload(out, R"(,"server":)", e.server_workload);
            out.append('}');
            return;
    }
}

// A built-in entry, with the comma before it unless it is the first.
void put_builtin(TextBuffer& out, const AccessEventView& e, std::string_view key, Part part, bool first) {
    if (!first) out.append(',');
    put_key(out, key);
    put_part(out, e, part);
}

// A producer's top-level entry: a Value, or (value null) JSON text.
struct Extra {
    std::string_view key;
    const json::Value* value;
    std::string_view text;
};

void put_extra(TextBuffer& out, const Extra& x) {
    if (x.value != nullptr) {
        std::string text;
        json::append_json_value(text, *x.value);
        out.append(text);
    } else {
        out.append(x.text);
    }
}

void add_extra(std::vector<Extra>& extras, Extra x) {
    const auto same = std::find_if(extras.begin(), extras.end(), [&](const Extra& y) { return y.key == x.key; });
    if (same != extras.end()) {
        *same = x;
    } else {
        extras.push_back(x);
    }
}

// Per-thread working room, reused from event to event: an event's text is
// built without growing a fresh buffer step by step.
struct Scratch {
    std::vector<Extra> extras;
    TextBuffer text{4096};
};
constexpr std::size_t kScratchKeep = 64 * 1024;

Scratch& thread_scratch() {
    thread_local Scratch scratch;
    return scratch;
}

// The text written, copied out at its exact size: the queue keeps texts by
// the thousand.
std::string take_text(TextBuffer& out) {
    std::string text(out.view());
    // An odd huge event does not pin its buffer to the thread.
    out.shrink_to(kScratchKeep);
    return text;
}

std::optional<EventWorkloadView> workload_view(const std::optional<EventWorkload>& w) {
    if (!w) return std::nullopt;
    return EventWorkloadView{w->id, w->name};
}

}  // namespace

std::string_view outcome_result_text(OutcomeResult r) noexcept {
    switch (r) {
        case OutcomeResult::Modified: return "Modified";
        case OutcomeResult::Error: return "Error";
        case OutcomeResult::Passthrough: break;
    }
    return "Passthrough";
}

AccessEventView access_event_view(const AccessEvent& e) {
    AccessEventView v;
    v.timestamp = e.timestamp;
    v.event_type = e.event_type;
    v.connection_id = e.connection_id;
    v.event_id = e.event_id;
    v.policy_id = e.policy_id;
    v.identified_protocol = e.identified_protocol;
    v.resource_set_id = e.resource_set_id;
    v.severity = e.severity;
    v.client_workload = workload_view(e.client_workload);
    v.server_workload = workload_view(e.server_workload);
    v.client_address = e.client_address;
    v.server_workload_host = e.server_workload_host;
    v.server_address = e.server_address;
    v.proxy_port = e.proxy_port;
    v.outcome_result = e.outcome_result;
    v.reason = e.reason;
    return v;
}

std::string access_event_text(const AccessEvent& event) {
    // The producers' top-level entries, the later of equal keys winning,
    // merged in key order with the built-in entries they may replace.
    Scratch& scratch = thread_scratch();
    auto& extras = scratch.extras;
    extras.clear();
    for (const auto& extra : event.extra_entries) {
        if (!extra.is_object()) continue;
        for (const auto& [key, value] : extra.as_object()) add_extra(extras, Extra{key, &value, {}});
    }
    for (const auto& written : event.written_entries) add_extra(extras, Extra{written.key, nullptr, written.text});
    if (extras.size() > 1) {
        std::sort(extras.begin(), extras.end(), [](const Extra& a, const Extra& b) { return a.key < b.key; });
    }

    const AccessEventView e = access_event_view(event);
    TextBuffer& out = scratch.text;
    out.clear();
    out.append('{');
    bool first = true;
    const auto put_entry = [&](const Extra& x) {
        if (!first) out.append(',');
        first = false;
        put_extra_key(out, x.key);
        put_extra(out, x);
    };
    auto extra = extras.begin();
    for (const auto& [key, part] : kParts) {
        for (; extra != extras.end() && extra->key < key; ++extra) put_entry(*extra);
        if (extra != extras.end() && extra->key == key) {
            put_entry(*extra);
            ++extra;
        } else {
            put_builtin(out, e, key, part, first);
            first = false;
        }
    }
    for (; extra != extras.end(); ++extra) put_entry(*extra);
    out.append('}');
    extras.clear();
    return take_text(out);
}

json::TextBuffer& begin_event_text(const AccessEventView& e, std::string_view key) {
    TextBuffer& out = thread_scratch().text;
    out.clear();
    out.append('{');
    bool first = true;
    for (const auto& [part_key, part] : kParts) {
        if (part_key >= key) break;
        put_builtin(out, e, part_key, part, first);
        first = false;
    }
    if (!first) out.append(',');
    put_extra_key(out, key);
    return out;
}

std::string end_event_text(const AccessEventView& e, std::string_view key) {
    TextBuffer& out = thread_scratch().text;
    for (const auto& [part_key, part] : kParts) {
        if (part_key > key) put_builtin(out, e, part_key, part, false);
    }
    out.append('}');
    return take_text(out);
}

json::Value serialize_access_event(const AccessEvent& event) {
    // Read back from the event's own text, so that both forms always agree.
    auto value = json::parse(access_event_text(event));
    if (!value) throw std::logic_error("access event text does not read back: " + value.error().text());
    return std::move(*value);
}

EventTimestampText event_timestamp_text(std::chrono::system_clock::time_point t) noexcept {
    using namespace std::chrono;
    const auto ms = floor<milliseconds>(t);
    const auto day = floor<days>(ms);
    const year_month_day ymd{day};
    const hh_mm_ss hms{ms - day};
    const int year = static_cast<int>(ymd.year());
    EventTimestampText out;
    if (year < 0 || year > 9999) {
        const int n = std::snprintf(out.bytes, sizeof out.bytes, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", year,
                                    static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                    static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                                    static_cast<int>(hms.seconds().count()),
                                    static_cast<int>(hms.subseconds().count()));
        out.size = n < 0 ? 0 : std::min(static_cast<std::size_t>(n), sizeof out.bytes - 1);
        return out;
    }
    // Every event has one: written digit by digit rather than through printf.
    constexpr std::string_view kZero = "0000-00-00T00:00:00.000Z";
    std::copy(kZero.begin(), kZero.end(), out.bytes);
    out.size = kZero.size();
    const auto put = [&out](std::size_t end, unsigned value) {
        for (std::size_t i = end; value != 0; value /= 10) out.bytes[--i] = static_cast<char>('0' + value % 10);
    };
    put(4, static_cast<unsigned>(year));
    put(7, static_cast<unsigned>(ymd.month()));
    put(10, static_cast<unsigned>(ymd.day()));
    put(13, static_cast<unsigned>(hms.hours().count()));
    put(16, static_cast<unsigned>(hms.minutes().count()));
    put(19, static_cast<unsigned>(hms.seconds().count()));
    put(23, static_cast<unsigned>(hms.subseconds().count()));
    return out;
}

std::string format_event_timestamp(std::chrono::system_clock::time_point t) {
    return std::string(event_timestamp_text(t).view());
}

const json::Record<EventWorkload>& json_record(const EventWorkload*) {
    static const auto r = json::Record<EventWorkload>("EventWorkload")
                              .optional("id", &EventWorkload::id)
                              .optional("name", &EventWorkload::name);
    return r;
}

}  // namespace velder::controlplane
