#pragma once
// The protocol handler of the "http" listener: HTTP/1.1 with keep-alive and
// HTTP/2 on every accepted connection, closed after the idle limit.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "caching/directive_cache.hpp"
#include "controlplane/control_plane_client.hpp"
#include "proxy/connections/connection_protocol_handler.hpp"
#include "proxy/protocols/protocol_kinds.hpp"
#include "proxy/protocols/http/http_service.hpp"

namespace velder::proxy {

class HttpProtocolHandler final : public ProtocolHandler {
public:
    // `drain`: what stops the connections when the agent stops (none: nothing).
    HttpProtocolHandler(std::shared_ptr<controlplane::ControlPlaneClient> control_plane_client,
                        caching::DirectiveCacheHandle directive_cache, ConnectionProtocol protocol,
                        std::shared_ptr<WorkloadDrain> drain = nullptr)
        : control_plane_client_(std::move(control_plane_client)),
          directive_cache_(std::move(directive_cache)),
          protocol_(protocol),
          drain_(std::move(drain)) {}

    boost::asio::awaitable<void> handle_connection(net::BoxedStream stream, net::SocketAddress client_addr,
                                                   std::uint16_t proxy_port,
                                                   runtime::Clock::time_point accepted_at) override;
    std::string name() const override { return "HTTP"; }
    // The workload speaks first: a connection that never does is closed as
    // idle when the idle watch would first have looked at it.
    std::optional<runtime::Clock::duration> silent_limit() const override;
    boost::asio::awaitable<void> handle_silent_connection(net::SocketAddress client_addr,
                                                          std::uint16_t proxy_port) override;

    // The environment of a new connection on the listener (no tunnel), idle
    // since `accepted_at`.
    std::shared_ptr<ServiceEnvironment> connection_environment(net::SocketAddress client_addr, std::uint16_t proxy_port,
                                                               runtime::Clock::time_point accepted_at) const;

private:
    std::shared_ptr<controlplane::ControlPlaneClient> control_plane_client_;
    caching::DirectiveCacheHandle directive_cache_;
    ConnectionProtocol protocol_;
    std::shared_ptr<WorkloadDrain> drain_;
};

// The idle limit of `http_idle_timeout_secs` as a duration.
std::chrono::seconds idle_limit(std::uint64_t idle_secs);

// Serves one accepted connection to its end; logs an idle close.
boost::asio::awaitable<void> serve_http1_keepalive(std::shared_ptr<ServiceEnvironment> env, net::BoxedStream stream);

}  // namespace velder::proxy
