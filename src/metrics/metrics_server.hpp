#pragma once
// The metrics endpoint: GET (and HEAD) /metrics answers the exposition of
// the process-wide metric set; other paths 404, other methods on /metrics
// 405. HTTP/1.1 with keep-alive, under the endpoint limits (connections at
// once, idle and request time, head size) of http::EndpointLimits.
//
//   auto r = co_await run_metrics_server(endpoint);   // 0.0.0.0:metrics_port; ends only with an error
//
// Tests bind port 0 themselves and serve through serve_metrics_listener.
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <tl/expected.hpp>

#include "http/endpoint_stream.hpp"
#include "metrics/registry.hpp"

namespace velder::metrics {

inline constexpr const char* kMetricsLogTarget = "korvel_metrics";

// The registry with the lock under which requests encode it one at a time.
struct SharedRegistry {
    std::mutex m;
    Registry registry;
};

struct MetricsReply {
    unsigned status = 200;
    std::string body;
};

// The answer of GET /metrics: 200 with the exposition. When encoding fails
// the line "Error encoding metrics: <why>" is logged and the answer is 500
// with that line as its body, never a cut-off exposition.
MetricsReply serve_metrics(SharedRegistry& shared);

// "a.b.c.d:port" or "[v6]:port".
std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint);

// A listening acceptor on `address`, or the system's error text.
tl::expected<boost::asio::ip::tcp::acceptor, std::string> bind_metrics_listener(
    const boost::asio::any_io_executor& executor, const boost::asio::ip::tcp::endpoint& address);

// Serves until the listener fails for good or the caller is cancelled; each
// connection runs as its own task. `listener` is by reference (an acceptor
// cannot be copied): the caller owns it and co_awaits this at once.
boost::asio::awaitable<tl::expected<void, std::string>> serve_metrics_listener(
    boost::asio::ip::tcp::acceptor& listener, std::shared_ptr<SharedRegistry> registry,
    http::EndpointLimits limits = {});

// Registers the twelve families of proxy_metrics(), binds `address` (a bind
// failure is returned unlogged), logs "Metrics server listening on
// <address>" and serves.
boost::asio::awaitable<tl::expected<void, std::string>> run_metrics_server(boost::asio::ip::tcp::endpoint address,
                                                                           http::EndpointLimits limits = {});

}  // namespace velder::metrics
