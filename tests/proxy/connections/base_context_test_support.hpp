#pragma once
// A small directive for base-context tests.
#include <optional>
#include <string>

#include "directive/directive.hpp"

namespace velder::proxy::test {

inline directive::VelderDirective sample_directive() {
    directive::VelderDirective d;
    d.version = "1.0.0";
    d.id = "policy-1";
    d.resource_set_id = "rs-7";
    d.issued_at = "2024-01-01T00:00:00Z";
    d.expiration_time = "2024-01-02T00:00:00Z";
    d.client_workload = directive::ClientWorkload{"cw-1", "client one", false};
    d.server_workload.id = "sw-1";
    d.server_workload.name = "db";
    directive::VelderDirectiveServerWorkloadServiceEndpoint endpoint;
    endpoint.application_protocol = "PostgreSQL";
    endpoint.transport_protocol = "TCP";
    endpoint.host = "db.internal";
    endpoint.port = 5432;
    endpoint.tls = true;
    d.server_workload.service_endpoint = endpoint;
    return d;
}

}  // namespace velder::proxy::test
