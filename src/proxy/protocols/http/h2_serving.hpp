#pragma once
// HTTP/2 on a workload connection that opened with the client connection
// preface: a task per stream, each request through the same service as an
// HTTP/1.1 request, bodies streamed both ways, a CONNECT stream handed over
// as a tunnel.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "http/h2_session.hpp"
#include "http/message.hpp"
#include "net/byte_stream.hpp"
#include "proxy/connections/workload_drain.hpp"
#include "proxy/protocols/http/connect_method.hpp"
#include "proxy/protocols/http/connection_upgrading.hpp"

namespace velder::proxy {

// What an HTTP/2 client sends first.
inline constexpr std::string_view kH2ClientPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// One request to its response (the per-request service of the connection).
// `upgrade` is set for a CONNECT that opens a tunnel.
using H2RequestService =
    std::function<boost::asio::awaitable<http::Response>(http::Request&&, std::shared_ptr<PendingUpgrade>)>;

struct H2ServeOptions {
    // The protocol's initial connection window, grown only for uploads
    // whose readers keep up, and stream windows of 256 KiB (request bodies
    // held, and credit given ahead of them, bounded across connections by
    // the process's budget), header lists up to 16 MiB, at most 100 concurrent
    // streams, at most 1024 streams reset for the client's faults; a
    // request head is served up to 64 KiB and 100 fields, as over HTTP/1.1.
    http::H2Settings settings = default_settings();
    // A CONNECT is handed over as a tunnel (outside a tunnel); else it is
    // an ordinary request.
    bool connect_opens_tunnel = true;
    // Stream tasks running at once: a stream the client reset stops
    // counting towards its concurrency limit before its task has ended.
    std::size_t max_stream_tasks = 100;
    // Once it stops, the connection sends GOAWAY and ends after the streams
    // it has taken (none: nothing stops it).
    std::shared_ptr<WorkloadDrain> drain;
    // The proxy's environment, when `service` is its proxy_request: a
    // request the filters take at once (FilteredRequest::fits) then runs
    // them in its stream's own frame, which the stream holds anyway, rather
    // than in one of proxy_request's beside it.
    std::shared_ptr<ServiceEnvironment> env;

    static http::H2Settings default_settings();
};

// The budget of request bodies held across the agent's HTTP/2 connections
// from workloads (`http2_request_buffer_bytes`), counted in the metric
// "korvel_velder_http2_request_buffer_bytes"; made on first use.
std::shared_ptr<http::H2BufferBudget> workload_h2_buffer_budget();

// Serves the connection (the preface still in front of the stream) until it
// ends and every stream task has finished; the error text of a failed
// connection. Runs everything of the connection on the caller's strand.
boost::asio::awaitable<tl::expected<void, std::string>> serve_h2(net::BoxedStream stream, H2RequestService service,
                                                                 H2ServeOptions options);

// Whether the stream starts with the HTTP/2 preface, and the stream with
// what was read to tell put back in front. Reads only until the bytes
// differ from the preface or hold all of it.
struct PrefaceCheck {
    bool h2 = false;
    net::BoxedStream stream;
};
boost::asio::awaitable<PrefaceCheck> check_h2_preface(net::BoxedStream stream);

}  // namespace velder::proxy
