#pragma once
// The context every HTTP filter of one request works on: the
// protocol-independent base context followed by what the request itself
// adds.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "assessment/records.hpp"
#include "caching/wall_clock.hpp"
#include "proxy/connections/base_context.hpp"
#include "proxy/protocols/http/filters/origin.hpp"
#include "proxy/protocols/http/filters/request_uri.hpp"
#include "types/collected_http_data.hpp"

namespace velder::proxy {

// How the traffic reached the agent.
enum class ProxyMode : std::uint8_t {
    Explicit = 0,     // the workload uses the agent as its proxy
    Transparent = 1,  // steered to the transparent proxy port
};

// "Explicit", "Transparent".
std::string_view proxy_mode_text(ProxyMode mode) noexcept;

// Time allowed for connecting to a server workload.
struct ConnectionTimeout {
    std::uint64_t secs = 0;
};

// "ConnectionTimeout { secs: 30 }".
std::string debug_form(const ConnectionTimeout& timeout);

class WorkloadPresence;

// One value picked from the request for the directive's collect requests.
using types::CollectedHttpData;

// One header of the request, name in lower case, value redacted when the
// name is a sensitive one.
using ContextHeader = std::pair<std::string, std::string>;

struct HttpFilterContext : BaseContext {
    // "HTTP/1.1", "HTTP/2.0".
    std::string version;
    std::string method;
    // One entry per value: each name where it first appears, all of its
    // values together in the order received.
    std::vector<ContextHeader> headers;
    // When the request was taken up: UTC, RFC 3339 with milliseconds and "Z".
    TimestampText timestamp;
    // The request URI without its query.
    std::string uri = "/";
    std::shared_ptr<std::vector<CollectedHttpData>> collected_data;
    // A filter of the current chain answered the workload itself.
    bool response_ready = false;
    ProxyMode proxy_mode = ProxyMode::Explicit;
    // The request came through a decrypted CONNECT tunnel: `target_authority`
    // is the CONNECT target, and the Host must name the same host. Set by the
    // serving code after the chains are built.
    bool decrypted_tunnel = false;
    // The request's origin as the Host check decided it (from the Host, or
    // the target's authority the Host was made to name, and the scheme):
    // what the directive is asked for and the destination goes to.
    std::optional<Origin> origin;
    // Where the request goes: the origin, or the port and scheme the
    // directive's service endpoint names instead. Set by the destination
    // filter; credentials are injected only for it.
    std::optional<Origin> destination;
    // The request has been counted among the incoming connections: at most
    // one count per request.
    bool incoming_connection_counted = false;
    // What the directive was resolved with: the request's credentials are
    // resolved with the same assessments rather than gathering them again.
    std::shared_ptr<const assessment::Assessments> assessments;
    // The reading of the credentials cache's clock at which the zarv-function
    // executor found its results cached: the credential look-ups of the
    // injecting filters judge expiry at this same instant, so a result that
    // expires in between is not missing when it is injected. Unset: each
    // look-up reads the clock itself.
    std::optional<caching::WallTime> credentials_instant;
    // The request's target as read last: filters read it through here rather
    // than parsing it each time. Mutable as a cache is: it reads the message,
    // never changes what the context says.
    mutable RequestUriMemo request_target;
    // The HTTP/1.1 workload connection the request came on, watched for the
    // workload leaving while the server's answer is awaited; none: not
    // watched (HTTP/2 notices a stream's reset itself). Outlives the request.
    WorkloadPresence* workload = nullptr;
};

}  // namespace velder::proxy
