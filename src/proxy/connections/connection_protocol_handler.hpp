#pragma once
// What a listener hands each accepted connection to: one object per
// protocol, shared by every connection of that listener (so it must be safe
// to call from many tasks at once).
#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "net/ip.hpp"
#include "net/byte_stream.hpp"

namespace velder::proxy {

class ProtocolHandler {
public:
    virtual ~ProtocolHandler() = default;
    // Serves the connection to its end. Failures are the handler's to
    // report: the caller only waits for completion.
    virtual boost::asio::awaitable<void> handle_connection(net::BoxedStream stream, net::SocketAddress client_addr,
                                                           std::uint16_t proxy_port) = 0;
    // Display name for log lines ("HTTP").
    virtual std::string name() const = 0;
};

}  // namespace velder::proxy
