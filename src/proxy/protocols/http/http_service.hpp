#pragma once
// The per-request service of a workload connection: one request in, one
// response out, through the CONNECT hand-over or the filter chains.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "caching/directive_cache.hpp"
#include "controlplane/control_plane_client.hpp"
#include "directive/directive.hpp"
#include "directive/directive_request.hpp"
#include "http/message.hpp"
#include "net/ip.hpp"
#include "proxy/connections/workload_drain.hpp"
#include "proxy/events/event_queuing.hpp"
#include "proxy/protocols/protocol_kinds.hpp"
#include "proxy/protocols/http/connect_method.hpp"
#include "proxy/protocols/http/connection_upgrading.hpp"
#include "proxy/protocols/http/filter_chain.hpp"
#include "proxy/protocols/http/http_filter.hpp"
#include "proxy/protocols/http/http_filter_context.hpp"
#include "runtime/time.hpp"

namespace velder::proxy {

inline constexpr const char* kHttpServingLogTarget = "korvel_proxy::protocols::http";

// When the connection's most recent request began; the idle monitor reads it.
// One word, set by every request: an atomic, not a lock.
class LastActivity {
public:
    LastActivity() noexcept : at_(runtime::Clock::now()) {}
    runtime::Clock::time_point at() const noexcept { return at_.load(std::memory_order_relaxed); }
    void set(runtime::Clock::time_point t) noexcept { at_.store(t, std::memory_order_relaxed); }

private:
    std::atomic<runtime::Clock::time_point> at_;
};

// What every request of one workload connection shares.
struct ServiceEnvironment {
    std::uint16_t proxy_port = 0;
    net::SocketAddress client_addr;
    std::string connection_id;
    std::shared_ptr<controlplane::ControlPlaneClient> control_plane_client;
    caching::DirectiveCacheHandle directive_cache;
    std::shared_ptr<EventQueuing> event_queue;
    std::shared_ptr<LastActivity> last_activity;
    // What a stop of the agent ends the connection through (none: nothing).
    std::shared_ptr<WorkloadDrain> drain;
    // Set inside a decrypted tunnel only.
    std::optional<std::string> tunnel_authority;
    std::optional<directive::DirectiveRequest> tunnel_directive_request;
    // Shared by every request the tunnel carries.
    std::shared_ptr<const directive::VelderDirective> tunnel_directive;
    ProxyMode proxy_mode = ProxyMode::Explicit;
    ConnectionProtocol protocol = ConnectionProtocol::Http;
    std::shared_ptr<ConnectMethodHandling> connect_handling;
    // The upgrade seam of an accepted CONNECT, made for its hand-over
    // `upgrade` on the connection's executor; none: CONNECT is refused.
    std::function<std::shared_ptr<ConnectionUpgrading>(boost::asio::any_io_executor, std::shared_ptr<PendingUpgrade>,
                                                       std::shared_ptr<ServiceEnvironment>)>
        upgrading_for;
    // The filter chains of the connection's requests: made by the first one
    // filtered, from the members above.
    std::shared_ptr<const HttpFilterChainSet> filter_chains;
    std::mutex filter_chains_mutex;
    // filter_chains once made (it never changes after): read without the lock.
    std::atomic<const HttpFilterChainSet*> filter_chains_made{nullptr};
};

// The authority a request names: the tunnel's inside a tunnel, else the
// request target's (absolute form, CONNECT's authority form, HTTP/2's
// :authority), else none.
std::optional<std::string> request_target_authority(const ServiceEnvironment& env, const http::RequestHead& head);

// One request through the connection's filter chains, in the frame of the
// caller that awaits the filters that must wait: proxy_request's, or that of
// an HTTP/1.1 connection, which so makes no frame per request for it.
//
//   if (FilteredRequest::fits(*env, request.head)) {
//       FilteredRequest filtered(*env, std::move(request));
//       while (HttpFilter* f = filtered.next()) co_await f->filter(filtered.context, filtered.message);
//       http::Response response = filtered.take_response();
//   }
//
// The environment outlives it. It stays where it was made: the runs hold
// references to its members.
class FilteredRequest {
public:
    // Whether proxy_request would filter the request at once: neither a
    // CONNECT the agent answers itself nor one that first waits for the
    // control plane.
    static bool fits(const ServiceEnvironment& env, const http::RequestHead& head);

    FilteredRequest(ServiceEnvironment& env, http::Request&& request);
    FilteredRequest(ServiceEnvironment& env, http::Request&& request, std::optional<std::string> target_authority);
    FilteredRequest(const FilteredRequest&) = delete;
    FilteredRequest& operator=(const FilteredRequest&) = delete;

    // The request chain, then the response chain: runs the filters that
    // finish at once and gives the next one that must wait (the caller
    // awaits its filter() and asks again), or null once both chains ran.
    HttpFilter* next();

    // Once both chains have run: what the workload gets; or moved into a
    // response of the caller's (no response of its own is made and dropped).
    http::Response take_response();
    void take_response(http::Response& out);
    // The same, left in place (in `message`) for a caller that writes it
    // from there.
    http::Response& finish_response();

    const HttpFilterChainSet& chains;
    HttpFilterContext context;
    WorkloadMessage message;

private:
    std::optional<ChainRun> run_;  // the chain under way; none once both ran
};

// One request to its response; never fails. For a CONNECT answered 2xx,
// `upgrade` is what the tunnel task waits on (the caller completes it once
// the answer has gone out). The environment is shared with the connection.
boost::asio::awaitable<http::Response> proxy_request(std::shared_ptr<ServiceEnvironment> env, http::Request request,
                                                     std::shared_ptr<PendingUpgrade> upgrade);

}  // namespace velder::proxy
