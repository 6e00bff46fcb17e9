#include "proxy/protocols/protocol_error_context.hpp"

#include <utility>

#include "proxy/protocols/app_protocol_names.hpp"
#include "proxy/connections/base_context_ids.hpp"

namespace velder::proxy {

BaseContext new_protocol_error_context(const net::SocketAddress& client_addr, std::uint16_t proxy_port,
                                       std::string target_host, directive::VelderDirective directive,
                                       controlplane::OutcomeResult result, std::string reason) {
    BaseContext context;
    context.protocol = parse_connection_protocol(directive_application_protocol(directive));
    context.connection_id = random_uuid_v4();
    context.target_authority = std::move(target_host);
    context.client_addr = client_addr;
    context.error_message = std::move(reason);
    context.proxy_port = proxy_port;
    context.connect_timeout_secs = kDefaultConnectTimeoutSecs;
    context.result = result;
    context.severity = directive::EventSeverity::Error;
    set_context_directive(context, std::move(directive));
    return context;
}

}  // namespace velder::proxy
