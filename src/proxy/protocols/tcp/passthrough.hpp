#pragma once
// Passing a CONNECT tunnel through to its server workload without looking
// into the traffic, apart from naming its protocol from the first bytes, and
// reporting the connection's open and close as access events.
//
//   TcpPassthroughInputs in{.stream = std::move(tunnel), .directive_outcome = outcome,
//                           .target_host = "db.internal", .target_port = 5432, ...};
//   co_await run_tcp_passthrough(std::move(in));   // both connections are closed on return
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "controlplane/control_plane_client.hpp"
#include "proxy/connections/connection_port_map.hpp"
#include "proxy/protocols/tcp/passthrough_outcome.hpp"
#include "net/byte_stream.hpp"
#include "proxy/resolution/server_dns_forward_lookup.hpp"
#include "proxy/resolution/server_workload_connection.hpp"
#include "proxy/events/event_queuing.hpp"
#include "net/ip.hpp"

namespace velder::proxy {

inline constexpr const char* kTcpPassthroughLogTarget = "korvel_proxy::protocols::tcp_passthrough";
inline constexpr const char* kConnectLogTarget = "korvel_proxy::protocols::http::connect";

struct TcpPassthroughInputs {
    net::BoxedStream stream;  // the workload's end of the tunnel
    PassthroughDirectiveOutcome directive_outcome;
    std::string target_host;
    std::uint16_t target_port = 0;
    net::SocketAddress client_address{net::Ipv4Address{}, 0};
    std::uint16_t proxy_port = 0;
    // Only held until the passthrough ends.
    std::shared_ptr<controlplane::ControlPlaneClient> control_plane_client;
    std::shared_ptr<ServerWorkloadConnecting> server_connector;
    std::shared_ptr<DnsForwardLookup> name_resolver;
    std::shared_ptr<EventQueuing> event_queue;
    // Without one, the process-wide is_own_listener_address.
    OwnListenerCheck is_own_listener_address;
};

// Resolves the target, refuses loops, identifies the protocol, connects and
// relays until both directions are finished or one fails. Never fails: what
// went wrong ends up in a log line and, past the name resolution, in an event.
boost::asio::awaitable<void> run_tcp_passthrough(TcpPassthroughInputs inputs);

}  // namespace velder::proxy
