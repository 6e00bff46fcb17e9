#pragma once
// An access event as an injected HTTP request reports it: a directive's ids,
// both addresses and the request's details with a few headers.
#include "controlplane/access_event.hpp"

namespace velder::bench {

inline controlplane::AccessEvent sample_access_event() {
    controlplane::AccessEvent e;
    e.timestamp = "2026-12-14T21:00:00.123Z";
    e.event_type = "http.request";
    e.connection_id = "6f1c2b9e-5a4d-4c3b-9e8f-0a1b2c3d4e5f";
    e.event_id = "0d9e8f7a-6b5c-4d3e-8f1a-2b3c4d5e6f70";
    e.policy_id = "d86868a8-58de-4b52-b8c2-a68c2be906cf";
    e.client_workload = controlplane::EventWorkload{"53e710eb-e1b9-4cb0-a060-b917f43d91bb", "my_client_workload"};
    e.server_workload = controlplane::EventWorkload{"44753a8d-4423-476c-b3b8-a2472ac0ed65", "my_server_workload"};
    e.client_address = net::SocketAddress{net::Ipv4Address{10, 1, 2, 3}, 51544};
    e.server_workload_host = "api.payments.example.com";
    e.server_address = net::SocketAddress{net::Ipv4Address{93, 184, 216, 34}, 443};
    e.proxy_port = 8000;
    e.outcome_result = controlplane::OutcomeResult::Modified;
    json::Value::Object http{{"method", "GET"},
                             {"path", "/v1/charges?limit=10"},
                             {"headers", json::Value::Object{{"authorization", "***REDACTED***"},
                                                             {"accept", "application/json"},
                                                             {"user-agent", "curl/7.88.1"}}}};
    e.extra_entries.push_back(json::Value::Object{{"http", http}});
    return e;
}

}  // namespace velder::bench
