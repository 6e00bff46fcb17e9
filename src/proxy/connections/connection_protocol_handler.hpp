#pragma once
// What a listener hands each accepted connection to: one object per
// protocol, shared by every connection of that listener (so it must be safe
// to call from many tasks at once).
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "net/ip.hpp"
#include "net/byte_stream.hpp"
#include "runtime/time.hpp"

namespace velder::proxy {

class ProtocolHandler {
public:
    virtual ~ProtocolHandler() = default;
    // Serves the connection to its end. Failures are the handler's to
    // report: the caller only waits for completion. `accepted_at`: when the
    // listener accepted it (it may have waited for its first byte since).
    virtual boost::asio::awaitable<void> handle_connection(net::BoxedStream stream, net::SocketAddress client_addr,
                                                           std::uint16_t proxy_port,
                                                           runtime::Clock::time_point accepted_at) = 0;

    // For a protocol whose client speaks first: how long an accepted
    // connection may stay silent before the handler closes it. Until its
    // first byte (or its end) comes, the listener then holds only the socket
    // and a timer for it, and calls handle_connection once it is readable.
    // None (the default): handle_connection runs at once.
    virtual std::optional<runtime::Clock::duration> silent_limit() const { return std::nullopt; }
    // The connection sent nothing for silent_limit(): what the handler says
    // about it (the listener closes it afterwards).
    virtual boost::asio::awaitable<void> handle_silent_connection(net::SocketAddress client_addr,
                                                                  std::uint16_t proxy_port);
    // Display name for log lines ("HTTP").
    virtual std::string name() const = 0;
};

}  // namespace velder::proxy
