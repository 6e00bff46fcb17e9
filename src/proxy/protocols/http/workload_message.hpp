#pragma once
// The message one request's filter chains work on: the workload's request
// while it is still to be handled, then the response the workload gets.
#include <optional>
#include <string>
#include <utility>

#include "http/message.hpp"
#include "net/ip.hpp"

namespace velder::proxy {

struct WorkloadMessage {
    WorkloadMessage() = default;
    WorkloadMessage(std::optional<http::Request> request_, std::optional<http::Response> response_,
                    std::optional<net::SocketAddress> response_peer_ = std::nullopt)
        : request(std::move(request_)), response(std::move(response_)), response_peer(response_peer_) {}

    // Present when the chains start; a filter that answers the workload
    // itself drops it, and later filters that need it skip.
    std::optional<http::Request> request;
    // The server workload's response or a filter's own answer.
    std::optional<http::Response> response;
    // The remote address of the connection the server workload's response
    // came over (set by the forwarding with the response); none for a
    // filter's own answer.
    std::optional<net::SocketAddress> response_peer;
};

// `WorkloadMessage { request: Some(GET /x HTTP/1.1), response: None }`:
// the heads' first lines only (header values may hold secrets).
std::string debug_form(const WorkloadMessage& message);

}  // namespace velder::proxy
