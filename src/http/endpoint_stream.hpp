#pragma once
// Bounds for the agent's own small HTTP endpoints (service, metrics), which
// anyone who can reach their port may hold connections to: how many
// connections at once, how long one may sit without a request, how long a
// request may take to arrive once it has begun, and how large its head may be.
//
//   http::EndpointLimits limits;                       // or the agent's idle limit
//   http::H1Server server(http::endpoint_stream(net::box_tcp_stream(std::move(socket)), limits),
//                         http::endpoint_h1_limits(limits));
#include <chrono>
#include <cstddef>

#include "http/h1_codec.hpp"
#include "net/byte_stream.hpp"

namespace velder::http {

struct EndpointLimits {
    // Connections served at once; one more is closed as soon as it is accepted.
    std::size_t max_connections = 64;
    // Before the first byte of a request (after the connection opened or the
    // last response went out).
    std::chrono::steady_clock::duration idle = std::chrono::hours(1);
    // From the first byte of a request: every later read of it must end
    // within this of that byte, and each write of the response within this.
    std::chrono::steady_clock::duration request = std::chrono::seconds(30);
    // Request line and fields.
    std::size_t max_head_bytes = 8 * 1024;
};

// The stream under these time limits. A late read or write fails with
// asio::error::timed_out and closes the stream.
net::BoxedStream endpoint_stream(net::BoxedStream inner, const EndpointLimits& limits);

// The codec's limits for an endpoint: its head size, at most 100 fields.
H1Limits endpoint_h1_limits(const EndpointLimits& limits);

}  // namespace velder::http
