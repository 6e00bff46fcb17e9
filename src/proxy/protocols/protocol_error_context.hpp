#pragma once
// The base context of a tunnelled connection that failed at the protocol
// level before any request was served (a failed TLS handshake), so that its
// access event can still be reported.
#include <cstdint>
#include <string>

#include "controlplane/access_event.hpp"
#include "directive/directive.hpp"
#include "net/ip.hpp"
#include "proxy/connections/base_context.hpp"

namespace velder::proxy {

// A context with a fresh connection id for the failure: severity Error
// unless the directive's error part says otherwise, the protocol named by
// the directive's service endpoint, no server address, `reason` as the
// error message, and the directive placed by set_context_directive.
BaseContext new_protocol_error_context(const net::SocketAddress& client_addr, std::uint16_t proxy_port,
                                       std::string target_host, directive::VelderDirective directive,
                                       controlplane::OutcomeResult result, std::string reason);

}  // namespace velder::proxy
