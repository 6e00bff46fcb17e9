#include "testing/controlplane/sample_event.hpp"

#include "testing/caching/cache_samples.hpp"

namespace velder::testing {

controlplane::AccessEvent sample_event() {
    controlplane::AccessEvent event;
    event.timestamp = "2000-01-01T00:00:00.123";
    event.event_type = "test.request";
    event.connection_id = "connection_id";
    event.event_id = "event_id";
    event.policy_id = "directive_id";
    event.client_workload = controlplane::EventWorkload{"1", "client"};
    event.server_workload = controlplane::EventWorkload{"2", "server"};
    event.client_address = socket_address_of("127.0.0.1:123");
    event.server_address = socket_address_of("50.1.2.3:123");
    event.server_workload_host = kSampleEventServerHost;
    event.proxy_port = 8080;
    event.severity = controlplane::EventSeverity::Info;
    event.outcome_result = controlplane::OutcomeResult::Passthrough;
    return event;
}

}  // namespace velder::testing
