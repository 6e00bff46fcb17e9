#include "proxy/connections/base_context.hpp"

#include <memory>
#include <utility>

namespace velder::proxy {

void set_context_directive(BaseContext& context, std::shared_ptr<const directive::VelderDirective> directive) {
    context.server_workload_endpoint = directive::directive_target_address(*directive);
    const auto& endpoint = directive->server_workload.service_endpoint;
    context.server_workload_tls = endpoint && endpoint->tls;
    if (directive->error) context.severity = directive->error->severity;
    context.directive = std::move(directive);
}

void set_context_directive(BaseContext& context, directive::VelderDirective directive) {
    set_context_directive(context, std::make_shared<const directive::VelderDirective>(std::move(directive)));
}

BaseContextSharedSlot& context_shared_slot(BaseContext& context) {
    if (!context.shared_slot) context.shared_slot = std::make_shared<BaseContextSharedSlot>();
    return *context.shared_slot;
}

}  // namespace velder::proxy
