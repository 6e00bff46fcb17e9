#pragma once
// The tunnel behind an accepted CONNECT: once the 200 has gone out the
// workload's stream is served as decrypted HTTP (when the directive asks for
// TLS decryption) or passed through to the target.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "caching/directive_cache.hpp"
#include "controlplane/control_plane_client.hpp"
#include "http/message.hpp"
#include "net/byte_stream.hpp"
#include "proxy/events/event_queuing.hpp"
#include "proxy/protocols/http/connect_method.hpp"
#include "proxy/protocols/http/http_service.hpp"
#include "proxy/resolution/server_dns_forward_lookup.hpp"
#include "proxy/resolution/server_workload_connection.hpp"
#include "proxy/tls/tls_decryption.hpp"
#include "proxy/tls/tls_key_pair_cache.hpp"

namespace velder::proxy {

struct TunnelInputs {
    net::BoxedStream stream;
    std::optional<std::uint64_t> cert_refresh_threshold;
    KeyPairCacheHandle key_pair_cache;
    std::string target_authority;
    net::SocketAddress client_addr;
    std::uint16_t target_port = 0;
    std::shared_ptr<controlplane::ControlPlaneClient> control_plane_client;
    caching::DirectiveCacheHandle directive_cache;
    std::shared_ptr<ServerWorkloadConnecting> server_connector;
    std::shared_ptr<DnsForwardLookup> name_resolver;
    std::shared_ptr<EventQueuing> event_queue;
    std::shared_ptr<TlsDecryption> decryption;
    ProxyMode proxy_mode = ProxyMode::Explicit;
    // The decrypted connection's requests stop with it (none: nothing stops them).
    std::shared_ptr<WorkloadDrain> drain;
};

// Runs the tunnel to its end; reports its own failures (log lines, events).
boost::asio::awaitable<void> handle_tunneled_connection(TunnelInputs inputs);

// The tunnel task: waits for the hand-over of the stream, then runs the
// tunnel. Runs on the connection's strand (the stream's reads and writes
// stay on one strand).
boost::asio::awaitable<void> run_connect_tunnel(std::shared_ptr<PendingUpgrade> upgrade, TunnelRequest request,
                                                ProxyMode proxy_mode, std::shared_ptr<ServiceEnvironment> env);

}  // namespace velder::proxy
