#pragma once
// The access event: what the agent did with one proxied request, response or
// connection, as the control plane receives it.
//
//   json::Value v = serialize_access_event(std::move(event));
//   std::string text = json::to_text(v);  // or access_event_text(event)
//
// Shape (keys of every object in byte order):
//   {"meta":{"action":"forward","connectionId":..,"eventId":..,"eventType":..,
//            ["identifiedProtocol":..,]"policyId":..|null,["resourceSetId":..,]
//            "severity":"Info"|"Warning"|"Error","timestamp":..},
//    "network":{"clientWorkloadIP":..,"clientWorkloadPort":n,"proxyPort":n,
//               "serverWorkloadHost":..|null,"serverWorkloadIP":..|null,
//               "serverWorkloadPort":n|null,"transportProtocol":"TCP"},
//    "outcome":{["reason":..,]"result":"Passthrough"|"Modified"|"Error"},
//    "version":"1.0.0",
//    "workload":{"client":{"id":..,"name":..}|null,"server":{..}|null}}
// Extra entries that are JSON objects are merged into the top level last,
// replacing entries of the same key; other extra values are ignored. Written
// entries (a key and its value's JSON text, written ahead by the producer)
// are merged the same way, after the extra entries.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "directive/directive.hpp"
#include "json/json.hpp"
#include "json/text_buffer.hpp"
#include "net/ip.hpp"

namespace velder::controlplane {

using directive::EventSeverity;

enum class OutcomeResult : std::uint8_t { Passthrough = 0, Modified = 1, Error = 2 };

// "Passthrough", "Modified", "Error".
std::string_view outcome_result_text(OutcomeResult r) noexcept;

// A workload named by the directive: {"id":..|null,"name":..|null}; readable back.
struct EventWorkload {
    std::optional<std::string> id;
    std::optional<std::string> name;
    bool operator==(const EventWorkload&) const = default;
};

// A top-level entry whose value is already JSON text (compact, valid, keys in
// byte order): the HTTP details are written straight to text, without a Value
// tree to build, copy and walk.
struct WrittenEntry {
    std::string key;
    std::string text;
    bool operator==(const WrittenEntry&) const = default;
};

struct AccessEvent {
    std::string timestamp;      // RFC 3339 UTC, see format_event_timestamp
    std::string event_type;     // "tcp.open", "http.request", ...
    std::string connection_id;
    std::string event_id;
    std::optional<std::string> policy_id;
    std::optional<std::string> identified_protocol;
    std::optional<std::string> resource_set_id;
    EventSeverity severity = EventSeverity::Info;
    std::optional<EventWorkload> client_workload;
    std::optional<EventWorkload> server_workload;
    net::SocketAddress client_address{net::Ipv4Address{}, 0};
    std::optional<std::string> server_workload_host;
    std::optional<net::SocketAddress> server_address;
    std::uint16_t proxy_port = 0;
    OutcomeResult outcome_result = OutcomeResult::Passthrough;
    std::optional<std::string> reason;
    std::vector<json::Value> extra_entries;
    std::vector<WrittenEntry> written_entries;
    bool operator==(const AccessEvent&) const = default;
};

// An event's built-in parts as views of its producer's own data (which must
// outlive the call): a producer that writes the text straight from its state
// copies nothing into an AccessEvent first.
struct EventWorkloadView {
    std::optional<std::string_view> id;
    std::optional<std::string_view> name;
};

// What an event's directive alone decides, written ahead: the policy and
// resource set entries of "meta" (from the comma before "policyId" on) and
// the value of "workload". A producer that writes many events under one
// directive writes these once (write_directive_parts) and hands them in with
// each view rather than writing the same texts again.
struct DirectivePartsText {
    std::string meta;
    std::string workload;
};

struct AccessEventView {
    std::string_view timestamp;
    std::string_view event_type;
    std::string_view connection_id;
    std::string_view event_id;
    std::optional<std::string_view> policy_id;
    std::optional<std::string_view> identified_protocol;
    std::optional<std::string_view> resource_set_id;
    EventSeverity severity = EventSeverity::Info;
    std::optional<EventWorkloadView> client_workload;
    std::optional<EventWorkloadView> server_workload;
    net::SocketAddress client_address{net::Ipv4Address{}, 0};
    std::optional<std::string_view> server_workload_host;
    std::optional<net::SocketAddress> server_address;
    std::uint16_t proxy_port = 0;
    OutcomeResult outcome_result = OutcomeResult::Passthrough;
    std::optional<std::string_view> reason;
    // When set, written from this view's policy id, resource set id and
    // workloads, and written in their place.
    const DirectivePartsText* directive_parts = nullptr;
};

// The directive parts of `event` (its policy id, resource set id and
// workloads).
DirectivePartsText write_directive_parts(const AccessEventView& event);

// The built-in parts of `event`, viewed.
AccessEventView access_event_view(const AccessEvent& event);

// The event as a JSON object (its text read back). Cannot fail.
json::Value serialize_access_event(const AccessEvent& event);

// The text that is logged, queued and sent: compact, keys sorted; the same
// text as json::to_text(serialize_access_event(event)), written directly.
// Its buffer holds its own bytes only: the queue keeps texts by the thousand.
std::string access_event_text(const AccessEvent& event);

// The text of an event with one top-level entry whose value its producer
// writes straight into the text, and no other producer entries: the same
// text as access_event_text of the event with that entry as its one written
// entry. begin_event_text starts it in the thread's buffer ("{", the built-in
// entries whose keys sort before `key`, then `key` and ":"); the producer
// appends the value's JSON text (compact, valid, keys sorted) to the buffer
// given; end_event_text writes the rest and gives the text. Nothing else may
// write an event on the thread in between.
json::TextBuffer& begin_event_text(const AccessEventView& event, std::string_view key);
std::string end_event_text(const AccessEventView& event, std::string_view key);
// end_event_text without the copy: the text stays in the thread's buffer,
// readable until the thread writes its next event.
std::string_view finish_event_text(const AccessEventView& event, std::string_view key);

// "2000-01-01T00:00:00.123Z": UTC, exactly three fractional digits (the time
// rounded down to the millisecond).
std::string format_event_timestamp(std::chrono::system_clock::time_point t);

// The same text in a buffer of its own, for writers that copy it on.
struct EventTimestampText {
    char bytes[40];
    std::size_t size = 0;
    std::string_view view() const noexcept { return {bytes, size}; }
};
EventTimestampText event_timestamp_text(std::chrono::system_clock::time_point t) noexcept;

const json::Record<EventWorkload>& json_record(const EventWorkload*);

}  // namespace velder::controlplane
