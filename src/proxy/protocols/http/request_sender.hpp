#pragma once
// Sending a finished request to its server workload, and putting the
// server's response (or a 504) into the message. The request goes over a
// kept-alive connection to the same origin when one is open (see
// upstream_pool.hpp), else over a new one.
//
// A new connection: plain TCP for http, TLS 1.2/1.3 for https trusting the
// root store's roots (SNI and a host-name check, no ALPN), at most 30 s for
// name resolution, TCP connect and TLS handshake together, then at most
// 120 s for each read and each write. HTTP/1.1 is spoken whatever version
// the workload used; no redirects are followed and no user agent is added.
#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "net/byte_stream.hpp"
#include "net/ip.hpp"
#include "net/url.hpp"
#include "proxy/protocols/http/http_filter.hpp"

namespace velder::proxy {

class RequestSender {
public:
    virtual ~RequestSender() = default;
    // On return the message holds the server's response or a synthetic one,
    // and no request. The message and context belong to the awaiting
    // request, which outlives the call.
    virtual boost::asio::awaitable<void> send_out_request(WorkloadMessage& message, HttpFilterContext& context) = 0;
};

struct ForwardingLimits {
    std::chrono::steady_clock::duration connect = std::chrono::seconds(30);
    std::chrono::steady_clock::duration read = std::chrono::seconds(120);
    std::chrono::steady_clock::duration write = std::chrono::seconds(120);
};

// The production sender (no state of its own).
std::shared_ptr<RequestSender> new_request_sender();
// One with other limits (tests).
std::shared_ptr<RequestSender> new_request_sender(ForwardingLimits limits);

struct ServerStream {
    net::BoxedStream stream;
    net::SocketAddress peer;
};

// Opens the connection of one forwarded request, within `limits.connect`;
// reads and writes on the stream then time out after `limits.read` and
// `limits.write`. The error text names what failed and why, never the URL.
boost::asio::awaitable<tl::expected<ServerStream, std::string>> open_server_stream(net::Url url,
                                                                                  ForwardingLimits limits);

}  // namespace velder::proxy
