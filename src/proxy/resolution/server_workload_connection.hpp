#pragma once
// Opening the TCP connection to a server workload within a time-out.
//
//   auto connecting = new_server_workload_connecting();
//   auto c = co_await connecting->try_connect_to_server("10.0.0.5:5432", 15);
//   if (!c) log(c.error().display());       // "connection timeout", "Connection refused", ...
//   relay(std::move(c->stream), c->peer);
//
// The address is normally a socket address text; a "host:port" text is
// looked up first and its addresses are tried in order, all within the
// same deadline.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <tl/expected.hpp>

#include "net/ip.hpp"
#include "net/byte_stream.hpp"
#include "proxy/resolution/server_workload_error.hpp"

namespace velder::proxy {

struct ServerConnection {
    net::BoxedStream stream;
    net::SocketAddress peer;
};

using ServerConnectResult = tl::expected<ServerConnection, ServerWorkloadError>;

inline constexpr const char* kConnectionTimeoutText = "connection timeout";
// Every address the name lists is one the caller refuses.
inline constexpr const char* kOnlyRefusedAddressesText = "every address of the server is refused";

// Addresses a connection must never be opened to.
using RefusedAddress = std::function<bool(const net::SocketAddress&)>;

class ServerWorkloadConnecting {
public:
    virtual ~ServerWorkloadConnecting() = default;
    virtual boost::asio::awaitable<ServerConnectResult> try_connect_to_server(std::string address,
                                                                              std::uint64_t timeout_secs) = 0;
};

// The production connector (no state of its own).
std::shared_ptr<ServerWorkloadConnecting> new_server_workload_connecting();

// The connection itself, for callers that need no seam. A time-out too large
// to form a deadline means no deadline.
boost::asio::awaitable<ServerConnectResult> try_connect_to_server(std::string address, std::uint64_t timeout_secs);
// The same, never connecting to an address `refused` names (checked on each
// looked-up address, so a name that resolves differently from an earlier
// check still cannot lead there); kOnlyRefusedAddressesText when no address
// is left to try.
boost::asio::awaitable<ServerConnectResult> try_connect_to_server(std::string address, std::uint64_t timeout_secs,
                                                                  RefusedAddress refused);

}  // namespace velder::proxy
