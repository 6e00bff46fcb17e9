#pragma once
// The message one request's filter chains work on: the workload's request
// while it is still to be handled, then the response the workload gets.
#include <optional>
#include <string>

#include "http/message.hpp"
#include "net/ip.hpp"

namespace velder::proxy {

struct WorkloadMessage {
    // Present when the chains start; a filter that answers the workload
    // itself drops it, and later filters that need it skip.
    std::optional<http::Request> request;
    // The server workload's response or a filter's own answer.
    std::optional<http::Response> response;
    // The address of the server workload the response came from (set with
    // a forwarded response only).
    std::optional<net::SocketAddress> response_remote_addr;
};

// `WorkloadMessage { request: Some(GET /x HTTP/1.1), response: None }`:
// the heads' first lines only (header values may hold secrets).
std::string debug_form(const WorkloadMessage& message);

}  // namespace velder::proxy
