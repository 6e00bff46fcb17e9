#include "proxy/resolution/directive_resolution_context.hpp"

#include <memory>
#include <utility>

#include "proxy/connections/base_context_ids.hpp"

namespace velder::proxy {

BaseContext new_base_context(const DirectiveResolution& result, net::SocketAddress client_addr,
                             net::SocketAddress server_workload_addr, std::uint16_t proxy_port,
                             std::string server_workload_host) {
    BaseContext context;
    if (result) context.directive = std::make_shared<const directive::VelderDirective>(directive::clone_velder_directive(*result));
    context.connection_id = random_uuid_v4();
    context.target_authority = std::move(server_workload_host);
    context.client_addr = client_addr;
    context.server_workload_addr = server_workload_addr;
    context.proxy_port = proxy_port;
    context.connect_timeout_secs = kDefaultConnectTimeoutSecs;
    context.shared_slot = std::make_shared<BaseContextSharedSlot>();
    context.protocol = ConnectionProtocol::Unspecified;
    context.result = controlplane::OutcomeResult::Passthrough;
    context.severity = directive::EventSeverity::Info;
    context.server_workload_tls = false;
    return context;
}

}  // namespace velder::proxy
