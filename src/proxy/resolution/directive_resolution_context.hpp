#pragma once
// The passthrough's connection context, seeded from the tunnel's resolution.
#include <cstdint>
#include <string>

#include "net/ip.hpp"
#include "proxy/connections/base_context.hpp"
#include "proxy/resolution/directive_resolution.hpp"

namespace velder::proxy {

// A fresh connection id, a copy of the directive (none after a failed
// resolution: the caller handles the error itself), Passthrough / Info /
// Unspecified, a 15 s connect time-out and a new shared slot; no directive
// request, event, endpoint text, error texts or control-plane client.
BaseContext new_base_context(const DirectiveResolution& result, net::SocketAddress client_addr,
                             net::SocketAddress server_workload_addr, std::uint16_t proxy_port,
                             std::string server_workload_host);

}  // namespace velder::proxy
