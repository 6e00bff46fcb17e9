#pragma once
// The HTTP/1.1 side of the service endpoint, on the HTTP kit's codec: accept
// connections, read requests, refuse the ones the guard refuses, dispatch the
// rest to the router, answer.
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <tl/expected.hpp>

#include "app/service_routes.hpp"
#include "http/endpoint_stream.hpp"

namespace velder::app {

// Serves until the listener fails for good (an error that retrying cannot
// cure) or the caller is cancelled. Each connection runs as its own runtime
// task and keeps the router alive while it runs; connections are not
// cancelled when the server ends. `listener` is by reference (an acceptor
// cannot be copied): the caller owns it and co_awaits this at once.
// `limits` bound the connections (how many at once, idle and request time,
// head size).
boost::asio::awaitable<tl::expected<void, std::string>> serve_service_http(
    boost::asio::ip::tcp::acceptor& listener, std::shared_ptr<const ServiceRouter> router,
    http::EndpointLimits limits);

}  // namespace velder::app
