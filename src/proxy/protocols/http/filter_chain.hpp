#pragma once
// The filter chains: run once for a request and once for its response. The
// filters keep nothing of a request, so one set serves every request of a
// connection (HTTP/2 streams side by side too); a request brings its own
// context.
//
//   auto set = build_http_filter_chain_set(event_queue, new_unregistered_agent_handler(), directive_cache);
//   HttpFilterContext context = new_http_filter_context(port, peer, authority, cp, ConnectionProtocol::Http,
//                                                       conn_id, std::nullopt, ProxyMode::Explicit);
//   co_await process_request(*set, context, message);
//   co_await process_response(*set, context, message);
//
// or, all of one request together:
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
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "caching/directive_cache.hpp"
#include "controlplane/control_plane_client.hpp"
#include "directive/directive_request.hpp"
#include "net/ip.hpp"
#include "proxy/events/event_queuing.hpp"
#include "proxy/protocols/protocol_kinds.hpp"
#include "proxy/protocols/http/http_filter.hpp"
#include "proxy/resolution/unregistered_agent_delay.hpp"
#include "runtime/time.hpp"

namespace velder::proxy {

struct HttpFilterChains {
    HttpFilterContext context;
    FilterChain request_chain;   // 19 filters
    FilterChain response_chain;  // 6 filters
};

// Both chains without a context, shared by the requests of a connection.
struct HttpFilterChainSet {
    FilterChain request_chain;
    FilterChain response_chain;
};

// The chains of build_http_filter_chains. Needs the runtime. Cannot fail.
std::shared_ptr<const HttpFilterChainSet> build_http_filter_chain_set(
    std::shared_ptr<EventQueuing> event_queue, std::shared_ptr<UnregisteredAgentHandling> unregistered_agent_handling,
    caching::DirectiveCacheHandle directive_cache);

// The context build_http_filter_chains sets up for one request.
HttpFilterContext new_http_filter_context(std::uint16_t local_port, net::SocketAddress client_addr,
                                          std::optional<std::string> target_authority,
                                          std::shared_ptr<controlplane::ControlPlaneClient> control_plane_client,
                                          ConnectionProtocol protocol, std::string_view connection_id,
                                          std::optional<directive::DirectiveRequest> directive_request,
                                          ProxyMode proxy_mode);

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
// The same with a shared set: the caller keeps the set, the context and the
// message alive until these complete.
boost::asio::awaitable<void> process_request(const HttpFilterChainSet& chains, HttpFilterContext& context,
                                             WorkloadMessage& message);
boost::asio::awaitable<void> process_response(const HttpFilterChainSet& chains, HttpFilterContext& context,
                                              WorkloadMessage& message);

// One run of a chain stepped by the caller's own coroutine, which awaits the
// filters that must wait: a run whose filters all finish at once costs no
// coroutine frame of its own. The chain, context and message outlive the run.
//
//   ChainRun run(set.request_chain, context, message, ChainRun::Kind::request);
//   while (HttpFilter* f = run.next()) co_await f->filter(context, message);
//   run.finish();  // the same debug line as process_request's
class ChainRun {
public:
    enum class Kind { request, response };
    ChainRun(const FilterChain& chain, HttpFilterContext& context, WorkloadMessage& message, Kind kind);
    // Runs the filters that finish at once, in order; the first one that
    // must wait (the caller awaits its filter() and calls next() again), or
    // null once every filter has run.
    HttpFilter* next();
    // Logs the run's time (at debug level: the clock is read only then).
    void finish() const;
    Kind kind() const noexcept { return kind_; }

private:
    const FilterChain& chain_;
    HttpFilterContext& context_;
    WorkloadMessage& message_;
    std::size_t position_ = 0;
    Kind kind_;
    // Read only when the run's time is to be logged.
    std::optional<runtime::Clock::time_point> start_;
};

// A filter answers the workload itself: the request is dropped, any response
// replaced by `status` with `body` (no headers of its own; the server frames
// it), and `response_ready` set.
void build_http_response(std::uint16_t status, std::string body, HttpFilterContext& context,
                         WorkloadMessage& message);

// An elapsed time in its largest unit of s, ms, µs, ns that is at least one,
// with the fraction's trailing zeros dropped: "1.5s", "250ms", "12.03µs".
std::string elapsed_text(std::chrono::nanoseconds elapsed);

}  // namespace velder::proxy
