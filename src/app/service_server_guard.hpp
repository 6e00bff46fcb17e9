#pragma once
// The service endpoint has no authentication and a browser page on this host
// can reach loopback, so requests that a browser would mark are refused with
// 403 before routing: any Origin header, a Sec-Fetch-Site other than "none",
// or a Host (or absolute-form target authority) whose host is not localhost,
// 127.0.0.1 or [::1]. A request without Host (HTTP/1.0 tooling) is served.
#include <optional>
#include <string_view>
#include <vector>

namespace velder::app {

// The parts of a request head the guard looks at; every value of a header
// that was given more than once.
struct ServiceRequestHead {
    std::vector<std::string_view> origin;
    std::vector<std::string_view> sec_fetch_site;
    std::vector<std::string_view> host;
    std::optional<std::string_view> target_authority;  // absolute-form targets only
};

// "localhost" (any case), "127.0.0.1" or "[::1]", optionally followed by ":"
// and a decimal port (possibly empty).
bool is_loopback_authority(std::string_view authority) noexcept;

bool service_request_allowed(const ServiceRequestHead& head) noexcept;

// A request target split into the path the router matches (query removed)
// and, for an absolute-form target ("http://host:port/path"), its authority.
struct ServiceTarget {
    std::string_view path;
    std::optional<std::string_view> authority;
};
ServiceTarget split_service_target(std::string_view target) noexcept;

}  // namespace velder::app
