#pragma once
// Sending a finished request to its server workload, and putting the
// server's response (or a 504 when it could not be reached or timed out; a
// 502 when it broke the exchange off before its final answer, or gave none a
// workload can take; a 400 when the workload's own body could not be read to
// its end) into the message. The request goes over a
// kept-alive connection to the same origin when one is open (see
// upstream_pool.hpp), else over a new one.
//
// A new connection: plain TCP for http, TLS 1.2/1.3 for https trusting the
// root store's roots (SNI and a host-name check, no ALPN), at most 30 s for
// name resolution, TCP connect and TLS handshake together, then at most
// 120 s for each read and each write. HTTP/1.1 is spoken whatever version
// the workload used; no redirects are followed and no user agent is added.
// It never connects to one of the agent's own listeners, whatever the name
// resolves to by then: the loop filter's earlier look-up may have had
// another answer (or listed the addresses in another order), and a loop
// would recurse until descriptors run out. Such a request gets the loop
// filter's 403.
#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "net/byte_stream.hpp"
#include "net/ip.hpp"
#include "net/url.hpp"
#include "proxy/connections/connection_port_map.hpp"
#include "proxy/protocols/http/http_filter.hpp"

namespace velder::proxy {

class RequestSender {
public:
    virtual ~RequestSender() = default;
    // On return the message holds the server's response or a synthetic one,
    // and no request. The message and context belong to the awaiting
    // request, which outlives the call.
    virtual boost::asio::awaitable<void> send_out_request(HttpFilterContext& context, WorkloadMessage& message) = 0;
};

struct ForwardingLimits {
    std::chrono::steady_clock::duration connect = std::chrono::seconds(30);
    std::chrono::steady_clock::duration read = std::chrono::seconds(120);
    std::chrono::steady_clock::duration write = std::chrono::seconds(120);
};

// The production sender (no state of its own; the process-wide loop check).
std::shared_ptr<RequestSender> new_request_sender();
// One with other limits and its own loop check (tests).
std::shared_ptr<RequestSender> new_request_sender(ForwardingLimits limits, OwnListenerCheck is_own_listener);

struct ServerStream {
    net::BoxedStream stream;
    net::SocketAddress peer;
};

struct ForwardingError {
    std::string text;            // what failed and why, never the URL
    bool own_listener = false;   // every address of the server is one of the agent's listeners
    bool workload_body = false;  // the workload's request body could not be read to its end
    // The server broke the exchange off, or its answer was none a workload
    // can take (502, not 504).
    bool invalid_response = false;
    bool workload_left = false;     // the workload left while the server's answer was awaited
};

// Opens the connection of one forwarded request, within `limits.connect`,
// to none of the addresses `is_own_listener` names; reads and writes on the
// stream then time out after `limits.read` and `limits.write`. The
// arguments are read where they lie: await the call in the statement that
// makes it.
boost::asio::awaitable<tl::expected<ServerStream, ForwardingError>> open_server_stream(
    const net::Url& url, const ForwardingLimits& limits, const OwnListenerCheck& is_own_listener);

}  // namespace velder::proxy
