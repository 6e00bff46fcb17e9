#pragma once
// Turning a target's "host:port" text into one socket address.
//
//   auto dns = new_dns_forward_lookup();
//   auto addr = co_await dns->resolve("db.internal:5432");   // first address the system lists
//
// An IP literal ("10.0.0.5:5432", "[::1]:443") is used as it is; a host name
// is looked up by the operating system on the host lookup pool
// (host_lookup_pool.hpp), afresh on every call. Only the first address
// counts; the others are not tried.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "net/ip.hpp"
#include "proxy/resolution/server_workload_error.hpp"

namespace velder::proxy {

using ResolveResult = tl::expected<net::SocketAddress, ServerWorkloadError>;
using HostLookupResult = tl::expected<std::vector<net::SocketAddress>, ServerWorkloadError>;
// A blocking lookup of a host name for a port, in the system's order.
using HostLookup = std::function<HostLookupResult(const std::string& host, std::uint16_t port)>;

class DnsForwardLookup {
public:
    virtual ~DnsForwardLookup() = default;
    virtual boost::asio::awaitable<ResolveResult> resolve(std::string target) = 0;
};

// The production lookup (no state of its own).
std::shared_ptr<DnsForwardLookup> new_dns_forward_lookup();

// The operating system's resolver (getaddrinfo, stream sockets).
HostLookupResult system_host_lookup(const std::string& host, std::uint16_t port);

// Splits "host:port" at its last colon. Errors: "invalid socket address"
// without a colon, "invalid port value" for a port that is not 0-65535.
tl::expected<std::pair<std::string, std::uint16_t>, ServerWorkloadError> split_host_port(std::string_view target);

// `resolve` with the lookup given; `lookup` runs on the host lookup pool.
boost::asio::awaitable<ResolveResult> resolve_first_address(std::string target, HostLookup lookup);

}  // namespace velder::proxy
