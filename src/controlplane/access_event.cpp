#include "controlplane/access_event.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <cstring>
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

// A producer's key.
void put_extra_key(TextBuffer& out, std::string_view key) {
    out.append_json_string(key);
    out.append(':');
}

// The most bytes a text takes as a JSON literal, or "null" without one.
constexpr std::size_t max_json(std::string_view s) noexcept { return json::json_string_max_size(s.size()); }
constexpr std::size_t max_json(std::optional<std::string_view> s) noexcept { return s ? max_json(*s) : 4; }

// "0" to "255", three bytes each (the unused ones zero), and the length in
// the fourth: an address's octet is one four-byte copy.
constexpr std::array<std::array<char, 4>, 256> kOctetTexts = [] {
    std::array<std::array<char, 4>, 256> t{};
    for (unsigned v = 0; v < 256; ++v) {
        auto& e = t[v];
        if (v >= 100) {
            e = {static_cast<char>('0' + v / 100), static_cast<char>('0' + v / 10 % 10),
                 static_cast<char>('0' + v % 10), 3};
        } else if (v >= 10) {
            e = {static_cast<char>('0' + v / 10), static_cast<char>('0' + v % 10), 0, 2};
        } else {
            e = {static_cast<char>('0' + v), 0, 0, 1};
        }
    }
    return t;
}();

// "00" to "99".
constexpr std::array<char, 200> kDigitPairs = [] {
    std::array<char, 200> t{};
    for (unsigned v = 0; v < 100; ++v) {
        t[2 * v] = static_cast<char>('0' + v / 10);
        t[2 * v + 1] = static_cast<char>('0' + v % 10);
    }
    return t;
}();

// A word of at most sixteen bytes, padded with zeros: copied whole and the
// length counted on (the room holds the whole copy).
struct ShortWord {
    char bytes[16];
    std::uint8_t size;
};
ShortWord short_word(std::string_view s) noexcept {
    ShortWord w{};
    w.size = static_cast<std::uint8_t>(std::min(s.size(), sizeof w.bytes));
    std::memcpy(w.bytes, s.data(), w.size);
    return w;
}

// An address's text at most, with its quotes (IPv6, written out in full).
constexpr std::size_t kIpTextMax = 48;
// A port's text at most.
constexpr std::size_t kPortTextMax = 5;

// A part's pieces, written into room made for the whole part beforehand.
class Put : public json::RoomWriter {
public:
    using RoomWriter::RoomWriter;

    void optional_text(std::optional<std::string_view> s) noexcept {
        if (s) {
            string(*s);
        } else {
            literal("null");
        }
    }
    // A port: at most five digits, two at a time.
    void port(std::uint16_t port) noexcept {
        unsigned v = port;
        if (v >= 10000) {
            *at_++ = static_cast<char>('0' + v / 10000);
            v %= 10000;
            pair(v / 100);
            pair(v % 100);
        } else if (v >= 1000) {
            pair(v / 100);
            pair(v % 100);
        } else if (v >= 100) {
            *at_++ = static_cast<char>('0' + v / 100);
            pair(v % 100);
        } else if (v >= 10) {
            pair(v);
        } else {
            *at_++ = static_cast<char>('0' + v);
        }
    }
    void short_word(const ShortWord& w) noexcept {
        std::memcpy(at_, w.bytes, sizeof w.bytes);
        at_ += w.size;
    }
    // An address's text holds nothing to escape. IPv4, the usual case, is
    // written without building a string first.
    void ip(const net::IpAddress& ip) {
        *at_++ = '"';
        if (const auto* v4 = std::get_if<net::Ipv4Address>(&ip)) {
            octet((*v4)[0]);
            for (std::size_t i = 1; i < v4->size(); ++i) {
                *at_++ = '.';
                octet((*v4)[i]);
            }
        } else {
            raw(net::format_ip(ip));
        }
        *at_++ = '"';
    }

private:
    void pair(unsigned v) noexcept {
        std::memcpy(at_, &kDigitPairs[2 * v], 2);
        at_ += 2;
    }
    void octet(std::uint8_t v) noexcept {
        const auto& t = kOctetTexts[v];
        std::memcpy(at_, t.data(), t.size());  // the room holds the length byte too
        at_ += static_cast<unsigned char>(t[3]);
    }
};

// The built-in top-level entries, keys in byte order.
enum class Part : std::uint8_t { Meta, Network, Outcome, Version, Workload };
constexpr std::array<std::pair<std::string_view, Part>, 5> kParts{{{"meta", Part::Meta},
                                                                   {"network", Part::Network},
                                                                   {"outcome", Part::Outcome},
                                                                   {"version", Part::Version},
                                                                   {"workload", Part::Workload}}};

// Room for each part's keys, punctuation and fixed words; its texts come on top.
constexpr std::size_t kMetaRoom = 192;
constexpr std::size_t kNetworkRoom = 192 + 2 * kIpTextMax + 3 * kPortTextMax;
constexpr std::size_t kOutcomeRoom = 64;
constexpr std::size_t kWorkloadRoom = 80;
// A comma and "workload" as a key.
constexpr std::size_t kWorkloadKeyRoom = 16;

std::size_t max_workload(const std::optional<EventWorkloadView>& w) noexcept {
    return w ? max_json(w->id) + max_json(w->name) : 0;
}

void put_workload(Put& p, const std::optional<EventWorkloadView>& w) {
    if (!w) {
        p.literal("null");
        return;
    }
    p.literal(R"({"id":)");
    p.optional_text(w->id);
    p.literal(R"(,"name":)");
    p.optional_text(w->name);
    p.literal("}");
}

const ShortWord& severity_word(EventSeverity severity) noexcept {
    static const std::array<ShortWord, 3> words{short_word(directive::event_severity_text(EventSeverity::Info)),
                                                short_word(directive::event_severity_text(EventSeverity::Warning)),
                                                short_word(directive::event_severity_text(EventSeverity::Error))};
    switch (severity) {
        case EventSeverity::Warning: return words[1];
        case EventSeverity::Error: return words[2];
        case EventSeverity::Info: break;
    }
    return words[0];
}

const ShortWord& outcome_word(OutcomeResult result) noexcept {
    static const std::array<ShortWord, 3> words{short_word(outcome_result_text(OutcomeResult::Passthrough)),
                                                short_word(outcome_result_text(OutcomeResult::Modified)),
                                                short_word(outcome_result_text(OutcomeResult::Error))};
    switch (result) {
        case OutcomeResult::Modified: return words[1];
        case OutcomeResult::Error: return words[2];
        case OutcomeResult::Passthrough: break;
    }
    return words[0];
}

// From the comma before "policyId" to the one before "severity".
void put_directive_meta(Put& p, const AccessEventView& e) {
    p.literal(R"(,"policyId":)");
    p.optional_text(e.policy_id);
    if (e.resource_set_id) {
        p.literal(R"(,"resourceSetId":)");
        p.string(*e.resource_set_id);
    }
}

// The value of "workload".
void put_workloads(Put& p, const AccessEventView& e) {
    p.literal(R"({"client":)");
    put_workload(p, e.client_workload);
    p.literal(R"(,"server":)");
    put_workload(p, e.server_workload);
    p.literal("}");
}

constexpr std::size_t kDirectiveMetaRoom = 32;

std::size_t directive_meta_room(const AccessEventView& e) noexcept {
    return kDirectiveMetaRoom + max_json(e.policy_id) + max_json(e.resource_set_id);
}

std::size_t workloads_room(const AccessEventView& e) noexcept {
    return kWorkloadRoom + max_workload(e.client_workload) + max_workload(e.server_workload);
}

// Of "meta", what lies between the event id and the timestamp: from the
// comma before "eventType" to the timestamp's key and colon.
void put_meta_middle(Put& p, const AccessEventView& e) {
    p.literal(R"(,"eventType":)");
    p.string(e.event_type);
    if (e.identified_protocol) {
        p.literal(R"(,"identifiedProtocol":)");
        p.string(*e.identified_protocol);
    }
    if (e.directive_parts != nullptr) {
        p.raw(e.directive_parts->meta);
    } else {
        put_directive_meta(p, e);
    }
    p.literal(R"(,"severity":")");
    p.short_word(severity_word(e.severity));
    p.literal(R"(","timestamp":)");
}

void put_meta(Put& p, const AccessEventView& e) {
    p.literal(R"({"action":"forward","connectionId":)");
    p.string(e.connection_id);
    p.literal(R"(,"eventId":)");
    p.string(e.event_id);
    put_meta_middle(p, e);
    p.string(e.timestamp);
    p.literal("}");
}

// Of "network", what follows the client's address: from the comma before
// "proxyPort" to the closing brace.
void put_network_rest(Put& p, const AccessEventView& e) {
    p.literal(R"(,"proxyPort":)");
    p.port(e.proxy_port);
    p.literal(R"(,"serverWorkloadHost":)");
    p.optional_text(e.server_workload_host);
    if (e.server_address) {
        p.literal(R"(,"serverWorkloadIP":)");
        p.ip(e.server_address->ip);
        p.literal(R"(,"serverWorkloadPort":)");
        p.port(e.server_address->port);
    } else {
        p.literal(R"(,"serverWorkloadIP":null,"serverWorkloadPort":null)");
    }
    p.literal(R"(,"transportProtocol":"TCP"})");
}

void put_network(Put& p, const AccessEventView& e) {
    p.literal(R"({"clientWorkloadIP":)");
    p.ip(e.client_address.ip);
    p.literal(R"(,"clientWorkloadPort":)");
    p.port(e.client_address.port);
    put_network_rest(p, e);
}

void put_outcome(Put& p, const AccessEventView& e) {
    if (e.reason) {
        p.literal(R"({"reason":)");
        p.string(*e.reason);
        p.literal(R"(,"result":")");
    } else {
        p.literal(R"({"result":")");
    }
    p.short_word(outcome_word(e.outcome_result));
    p.literal("\"}");
}

// The most bytes a part takes, its key and comma included.
[[gnu::always_inline]] inline std::size_t part_room(const AccessEventView& e, Part part) noexcept {
    switch (part) {
        case Part::Meta:
            return kMetaRoom + max_json(e.connection_id) + max_json(e.event_id) + max_json(e.event_type) +
                   max_json(e.identified_protocol) + max_json(e.timestamp) +
                   (e.directive_parts != nullptr ? e.directive_parts->meta.size() : directive_meta_room(e));
        case Part::Network: return kNetworkRoom + max_json(e.server_workload_host);
        case Part::Outcome: return kOutcomeRoom + max_json(e.reason);
        case Part::Version: return 32;
        case Part::Workload:
            return kWorkloadKeyRoom +
                   (e.directive_parts != nullptr ? e.directive_parts->workload.size() : workloads_room(e));
    }
    return 0;
}

// A built-in entry, with the comma before it unless it is the first.
void put_part(Put& p, const AccessEventView& e, Part part, bool first) {
    if (!first) p.literal(",");
    switch (part) {
        case Part::Meta:
            p.literal(R"("meta":)");
            put_meta(p, e);
            break;
        case Part::Network:
            p.literal(R"("network":)");
            put_network(p, e);
            break;
        case Part::Outcome:
            p.literal(R"("outcome":)");
            put_outcome(p, e);
            break;
        case Part::Version: p.literal(R"("version":"1.0.0")"); break;
        case Part::Workload:
            p.literal(R"("workload":)");
            if (e.directive_parts != nullptr) {
                p.raw(e.directive_parts->workload);
            } else {
                put_workloads(p, e);
            }
            break;
    }
}

void put_builtin(TextBuffer& out, const AccessEventView& e, Part part, bool first) {
    Put p(out.room(part_room(e, part)));
    put_part(p, e, part, first);
    out.commit(p.end());
}

// The built-in entries from kParts[from] on, each after a comma, in room
// made once for all of them.
void put_builtins_from(TextBuffer& out, const AccessEventView& e, std::size_t from) {
    std::size_t room = 0;
    for (std::size_t i = from; i < kParts.size(); ++i) room += part_room(e, kParts[i].second);
    Put p(out.room(room));
    for (std::size_t i = from; i < kParts.size(); ++i) put_part(p, e, kParts[i].second, false);
    out.commit(p.end());
}

// The built-in entries of one connection's events differ from event to
// event, and from those of other connections to the same place under the
// same directive, only in the connection id, the event id, the time and the
// client's address. The rest, from the event type to the timestamp's key and
// from the proxy port to the end of "workload", is written once per thread
// and kind of event into a template and copied from there; a template keeps
// what it was written from, and an event that differs in any of it has its
// template written anew.
struct PartsTemplate {
    bool written = false;
    std::string event_type;
    std::optional<std::string> identified_protocol;
    // The directive parts' texts, or none for an event without policy,
    // resource set or workloads.
    std::optional<DirectivePartsText> directive_parts;
    EventSeverity severity = EventSeverity::Info;
    std::uint16_t proxy_port = 0;
    std::optional<std::string> server_workload_host;
    std::optional<net::SocketAddress> server_address;
    OutcomeResult outcome_result = OutcomeResult::Passthrough;
    std::optional<std::string> reason;
    // put_meta_middle's text, and from put_network_rest's on.
    std::string middle;
    std::string rest;
};
constexpr std::size_t kPartsTemplates = 4;

// An event can go through a template when its directive's fields were
// written ahead, or it has none.
bool templated(const AccessEventView& e) noexcept {
    return e.directive_parts != nullptr ||
           !(e.policy_id || e.resource_set_id || e.client_workload || e.server_workload);
}

bool same_parts(const std::optional<DirectivePartsText>& kept, const DirectivePartsText* parts) noexcept {
    return kept.has_value() == (parts != nullptr) &&
           (parts == nullptr || (kept->meta == parts->meta && kept->workload == parts->workload));
}

bool same_text(const std::optional<std::string>& kept, std::optional<std::string_view> s) noexcept {
    return kept.has_value() == s.has_value() && (!s || *kept == *s);
}

void keep_text(std::optional<std::string>& kept, std::optional<std::string_view> s) {
    if (s) {
        if (!kept) kept.emplace();
        kept->assign(*s);
    } else {
        kept.reset();
    }
}

bool written_from(const PartsTemplate& t, const AccessEventView& e) noexcept {
    return t.written && t.proxy_port == e.proxy_port && t.severity == e.severity &&
           t.outcome_result == e.outcome_result && t.event_type == e.event_type &&
           same_text(t.server_workload_host, e.server_workload_host) && t.server_address == e.server_address &&
           same_text(t.reason, e.reason) && same_text(t.identified_protocol, e.identified_protocol) &&
           same_parts(t.directive_parts, e.directive_parts);
}

template <class PutText>
void write_into(std::string& text, std::size_t room, PutText put) {
    text.resize(room);
    Put p(text.data());
    put(p);
    text.resize(static_cast<std::size_t>(p.end() - text.data()));
}

void write_template(PartsTemplate& t, const AccessEventView& e) {
    t.written = false;  // until both texts are in place
    t.event_type.assign(e.event_type);
    keep_text(t.identified_protocol, e.identified_protocol);
    if (e.directive_parts != nullptr) {
        if (!t.directive_parts) t.directive_parts.emplace();
        t.directive_parts->meta.assign(e.directive_parts->meta);
        t.directive_parts->workload.assign(e.directive_parts->workload);
    } else {
        t.directive_parts.reset();
    }
    t.severity = e.severity;
    t.proxy_port = e.proxy_port;
    keep_text(t.server_workload_host, e.server_workload_host);
    t.server_address = e.server_address;
    t.outcome_result = e.outcome_result;
    keep_text(t.reason, e.reason);
    write_into(t.middle, part_room(e, Part::Meta), [&](Put& p) { put_meta_middle(p, e); });
    const std::size_t rest_room = part_room(e, Part::Network) + part_room(e, Part::Outcome) +
                                  part_room(e, Part::Version) + part_room(e, Part::Workload);
    write_into(t.rest, rest_room, [&](Put& p) {
        put_network_rest(p, e);
        put_part(p, e, Part::Outcome, false);
        put_part(p, e, Part::Version, false);
        put_part(p, e, Part::Workload, false);
    });
    t.written = true;
}

// The thread's template for the event, written anew when it was written
// from something else; null when the event cannot go through one.
[[gnu::noinline]] const PartsTemplate* parts_template(const AccessEventView& e) {
    if (!templated(e)) return nullptr;
    thread_local std::array<PartsTemplate, kPartsTemplates> templates;
    const std::size_t parts_size = e.directive_parts != nullptr ? e.directive_parts->workload.size() : 0;
    PartsTemplate& t = templates[(e.event_type.size() + parts_size + e.proxy_port) % kPartsTemplates];
    if (!written_from(t, e)) write_template(t, e);
    return &t;
}

// Literals, the client's address and port around the template's texts.
constexpr std::size_t kTemplatedRoom = 128 + kIpTextMax + kPortTextMax;

// All built-in entries, each after a comma, through the template: the same
// text as put_builtins_from(out, e, 0).
void put_builtins_templated(TextBuffer& out, const AccessEventView& e, const PartsTemplate& t) {
    Put p(out.room(kTemplatedRoom + max_json(e.connection_id) + max_json(e.event_id) + max_json(e.timestamp) +
                   t.middle.size() + t.rest.size()));
    p.literal(R"(,"meta":{"action":"forward","connectionId":)");
    p.string(e.connection_id);
    p.literal(R"(,"eventId":)");
    p.string(e.event_id);
    p.raw(t.middle);
    p.string(e.timestamp);
    p.literal(R"(},"network":{"clientWorkloadIP":)");
    p.ip(e.client_address.ip);
    p.literal(R"(,"clientWorkloadPort":)");
    p.port(e.client_address.port);
    p.raw(t.rest);
    out.commit(p.end());
}

// `a` against `b` in byte order (as unsigned bytes): most keys differ from
// the built-in ones in their first byte.
int compare_keys(std::string_view a, std::string_view b) noexcept {
    if (!a.empty() && !b.empty() && a[0] != b[0]) {
        return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]) ? -1 : 1;
    }
    return a.compare(b);
}

// How many built-in entries sort before `key`.
std::size_t parts_before(std::string_view key) noexcept {
    std::size_t i = 0;
    while (i < kParts.size() && compare_keys(kParts[i].first, key) < 0) ++i;
    return i;
}

// Where the built-in entries whose keys sort after `key` begin in kParts.
std::size_t first_part_after(std::string_view key) noexcept {
    std::size_t i = 0;
    while (i < kParts.size() && compare_keys(kParts[i].first, key) <= 0) ++i;
    return i;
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

[[gnu::noinline]] Scratch& thread_scratch() {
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
    // An odd huge text left by finish_event_text does not pin its buffer.
    out.shrink_to(kScratchKeep);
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
            put_builtin(out, e, part, first);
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
    out.shrink_to(kScratchKeep);
    out.append('{');
    const std::size_t before = parts_before(key);
    for (std::size_t i = 0; i < before; ++i) put_builtin(out, e, kParts[i].second, i == 0);
    if (before != 0) out.append(',');
    put_extra_key(out, key);
    return out;
}

std::string end_event_text(const AccessEventView& e, std::string_view key) {
    finish_event_text(e, key);
    return take_text(thread_scratch().text);
}

std::string_view finish_event_text(const AccessEventView& e, std::string_view key) {
    TextBuffer& out = thread_scratch().text;
    const std::size_t from = first_part_after(key);
    const PartsTemplate* t = from == 0 ? parts_template(e) : nullptr;
    if (t != nullptr) {
        put_builtins_templated(out, e, *t);
    } else {
        put_builtins_from(out, e, from);
    }
    out.append('}');
    return out.view();
}

DirectivePartsText write_directive_parts(const AccessEventView& event) {
    const auto written = [&](std::size_t room, auto put) {
        std::string text(room, '\0');
        Put p(text.data());
        put(p);
        text.resize(static_cast<std::size_t>(p.end() - text.data()));
        text.shrink_to_fit();
        return text;
    };
    DirectivePartsText parts;
    parts.meta = written(directive_meta_room(event), [&](Put& p) { put_directive_meta(p, event); });
    parts.workload = written(workloads_room(event), [&](Put& p) { put_workloads(p, event); });
    return parts;
}

json::Value serialize_access_event(const AccessEvent& event) {
    // Read back from the event's own text, so that both forms always agree.
    auto value = json::parse(access_event_text(event));
    if (!value) throw std::logic_error("access event text does not read back: " + value.error().text());
    return std::move(*value);
}

namespace {

// "YYYY-MM-DDTHH:MM:SS." of the second the thread formatted last: every
// event has a timestamp, and most fall in the same second as the one before.
struct SecondPrefix {
    std::int64_t second = 0;
    bool valid = false;
    char bytes[20];
};

[[gnu::noinline]] SecondPrefix& thread_second_prefix() {
    thread_local SecondPrefix prefix;
    return prefix;
}

}  // namespace

EventTimestampText event_timestamp_text(std::chrono::system_clock::time_point t) noexcept {
    using namespace std::chrono;
    const auto ms = floor<milliseconds>(t);
    const auto second = floor<seconds>(ms);
    const auto millis = static_cast<unsigned>((ms - second).count());
    EventTimestampText out;
    SecondPrefix& prefix = thread_second_prefix();
    if (prefix.valid && prefix.second == second.time_since_epoch().count()) {
        std::memcpy(out.bytes, prefix.bytes, sizeof prefix.bytes);
        out.bytes[20] = static_cast<char>('0' + millis / 100);
        out.bytes[21] = static_cast<char>('0' + millis / 10 % 10);
        out.bytes[22] = static_cast<char>('0' + millis % 10);
        out.bytes[23] = 'Z';
        out.size = 24;
        return out;
    }
    const auto day = floor<days>(ms);
    const year_month_day ymd{day};
    const hh_mm_ss hms{ms - day};
    const int year = static_cast<int>(ymd.year());
    if (year < 0 || year > 9999) {
        const int n = std::snprintf(out.bytes, sizeof out.bytes, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", year,
                                    static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                    static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                                    static_cast<int>(hms.seconds().count()),
                                    static_cast<int>(hms.subseconds().count()));
        out.size = n < 0 ? 0 : std::min(static_cast<std::size_t>(n), sizeof out.bytes - 1);
        return out;
    }
    // Written digit by digit rather than through printf.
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
    put(23, millis);
    std::memcpy(prefix.bytes, out.bytes, sizeof prefix.bytes);
    prefix.second = second.time_since_epoch().count();
    prefix.valid = true;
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
