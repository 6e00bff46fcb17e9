#include "proxy/connections/base_context.hpp"

#include <utility>

namespace velder::proxy {

void set_context_directive(BaseContext& context, directive::VelderDirective directive) {
    context.server_workload_endpoint = directive::directive_target_address(directive);
    const auto& endpoint = directive.server_workload.service_endpoint;
    context.server_workload_tls = endpoint && endpoint->tls;
    if (directive.error) context.severity = directive.error->severity;
    context.directive = std::move(directive);
}

}  // namespace velder::proxy
