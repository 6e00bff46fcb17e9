#include "controlplane/access_event.hpp"

#include <cstdio>
#include <utility>

namespace velder::controlplane {

namespace {

json::Value optional_text(const std::optional<std::string>& s) { return s ? json::Value(*s) : json::Value(); }

json::Value workload_value(const std::optional<EventWorkload>& w) {
    if (!w) return {};
    return json::to_value(*w);
}

json::Value meta_object(AccessEvent& e) {
    json::Value::Object m;
    m.emplace("action", "forward");
    m.emplace("connectionId", std::move(e.connection_id));
    m.emplace("eventId", std::move(e.event_id));
    m.emplace("eventType", std::move(e.event_type));
    m.emplace("policyId", optional_text(e.policy_id));
    m.emplace("severity", directive::event_severity_text(e.severity));
    m.emplace("timestamp", std::move(e.timestamp));
    if (e.identified_protocol) m.emplace("identifiedProtocol", std::move(*e.identified_protocol));
    if (e.resource_set_id) m.emplace("resourceSetId", std::move(*e.resource_set_id));
    return m;
}

json::Value network_object(AccessEvent& e) {
    json::Value::Object n;
    n.emplace("clientWorkloadIP", net::format_ip(e.client_address.ip));
    n.emplace("clientWorkloadPort", static_cast<unsigned>(e.client_address.port));
    n.emplace("proxyPort", static_cast<unsigned>(e.proxy_port));
    n.emplace("serverWorkloadHost", optional_text(e.server_workload_host));
    if (e.server_address) {
        n.emplace("serverWorkloadIP", net::format_ip(e.server_address->ip));
        n.emplace("serverWorkloadPort", static_cast<unsigned>(e.server_address->port));
    } else {
        n.emplace("serverWorkloadIP", json::Value());
        n.emplace("serverWorkloadPort", json::Value());
    }
    n.emplace("transportProtocol", "TCP");
    return n;
}

json::Value outcome_object(AccessEvent& e) {
    json::Value::Object o;
    o.emplace("result", outcome_result_text(e.outcome_result));
    if (e.reason) o.emplace("reason", std::move(*e.reason));
    return o;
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

json::Value serialize_access_event(AccessEvent event) {
    json::Value::Object top;
    top.emplace("meta", meta_object(event));
    top.emplace("network", network_object(event));
    top.emplace("outcome", outcome_object(event));
    top.emplace("version", "1.0.0");
    json::Value::Object workload;
    workload.emplace("client", workload_value(event.client_workload));
    workload.emplace("server", workload_value(event.server_workload));
    top.emplace("workload", std::move(workload));
    for (auto& extra : event.extra_entries) {
        if (!extra.is_object()) continue;
        for (auto& [key, value] : extra.as_object()) top.insert_or_assign(key, std::move(value));
    }
    return top;
}

std::string access_event_text(AccessEvent event) { return json::to_text(serialize_access_event(std::move(event))); }

std::string format_event_timestamp(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    const auto ms = floor<milliseconds>(t);
    const auto day = floor<days>(ms);
    const year_month_day ymd{day};
    const hh_mm_ss hms{ms - day};
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                  static_cast<int>(hms.seconds().count()), static_cast<int>(hms.subseconds().count()));
    return buf;
}

const json::Record<EventWorkload>& json_record(const EventWorkload*) {
    static const auto r = json::Record<EventWorkload>("EventWorkload")
                              .optional("id", &EventWorkload::id)
                              .optional("name", &EventWorkload::name);
    return r;
}

}  // namespace velder::controlplane
