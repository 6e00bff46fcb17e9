#pragma once
// One request's filter chains: built fresh for every request, run once for
// the request and once for the response.
//
//   auto chains = build_http_filter_chains(port, peer, authority, cp, events, ConnectionProtocol::Http,
//                                          new_unregistered_agent_handler(), conn_id, std::nullopt,
//                                          directive_cache, ProxyMode::Explicit);
//   WorkloadMessage message;
//   message.request = std::move(request);
//   co_await process_request(chains, message);
//   co_await process_response(chains, message);
//   // message.response is what the workload gets
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "caching/directive_cache.hpp"
#include "controlplane/control_plane_client.hpp"
#include "directive/directive_request.hpp"
#include "net/ip.hpp"
#include "proxy/events/event_queuing.hpp"
#include "proxy/protocols/protocol_kinds.hpp"
#include "proxy/protocols/http/http_filter.hpp"
#include "proxy/resolution/unregistered_agent_delay.hpp"

namespace velder::proxy {

struct HttpFilterChains {
    HttpFilterContext context;
    FilterChain request_chain;   // 18 filters
    FilterChain response_chain;  // 6 filters
};

// The context and both chains for one request. Needs the runtime (the
// credentials cache is reached through it). Cannot fail.
HttpFilterChains build_http_filter_chains(std::uint16_t local_port, net::SocketAddress client_addr,
                                          std::optional<std::string> target_authority,
                                          std::shared_ptr<controlplane::ControlPlaneClient> control_plane_client,
                                          std::shared_ptr<EventQueuing> event_queue, ConnectionProtocol protocol,
                                          std::shared_ptr<UnregisteredAgentHandling> unregistered_agent_handling,
                                          std::string connection_id,
                                          std::optional<directive::DirectiveRequest> directive_request,
                                          caching::DirectiveCacheHandle directive_cache, ProxyMode proxy_mode);

// Run every filter of the chain in order, each to its end; a chain never
// stops early. The chains and message belong to the calling request, which
// awaits these to their end: the references stay valid.
boost::asio::awaitable<void> process_request(HttpFilterChains& chains, WorkloadMessage& message);
boost::asio::awaitable<void> process_response(HttpFilterChains& chains, WorkloadMessage& message);

// A filter answers the workload itself: the request is dropped, any response
// replaced by `status` with `body` (no headers of its own; the server frames
// it), and `response_ready` set.
void build_http_response(std::uint16_t status, std::string body, HttpFilterContext& context,
                         WorkloadMessage& message);

// An elapsed time in its largest unit of s, ms, µs, ns that is at least one,
// with the fraction's trailing zeros dropped: "1.5s", "250ms", "12.03µs".
std::string elapsed_text(std::chrono::nanoseconds elapsed);

}  // namespace velder::proxy
