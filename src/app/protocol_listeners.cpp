#include "app/protocol_listeners.hpp"

#include <cstdlib>
#include <map>
#include <utility>

#include "caching/directive_cache.hpp"
#include "logging/log.hpp"
#include "proxy/connections/connection_port_map.hpp"
#include "proxy/connections/connection_tcp_server.hpp"
#include "proxy/protocols/http/http_protocol_handler.hpp"

namespace velder::app {

runtime::TaskSet<void> start_protocol_servers(const boost::asio::any_io_executor& ex, types::VelderArgsHandle options,
                                              std::shared_ptr<controlplane::ControlPlaneClient> control_plane_client,
                                              controlplane::RegistrationSender& registration,
                                              net::Ipv4Address listener_ip,
                                              std::shared_ptr<proxy::WorkloadDrain> drain) {
    std::map<std::string, std::shared_ptr<proxy::ProtocolHandler>> handlers;
    handlers.emplace(proxy::kHttpPortName,
                     std::make_shared<proxy::HttpProtocolHandler>(
                         std::move(control_plane_client), caching::directive_cache(options->disable_directive_cache),
                         proxy::ConnectionProtocol::Http, drain));
    runtime::TaskSet<void> listeners;
    for (auto& [name, handler] : handlers) {
        const auto& ports = proxy::proxy_ports();
        auto port = ports.find(name);
        if (port == ports.end()) {
            VELDER_LOG_ERROR("korvel_velder", "Missing port for '{{protocol_port_name}}'");
            std::abort();
        }
        net::SocketAddress addr{net::IpAddress(listener_ip), port->second};
        listeners.spawn(ex, run_protocol_listener(addr, registration.subscribe(), handler, name,
                                                  options->pass_through_traffic_before_registration, drain));
    }
    return listeners;
}

boost::asio::awaitable<void> run_protocol_listener(net::SocketAddress listen_addr,
                                                   controlplane::RegistrationReceiver registration,
                                                   std::shared_ptr<proxy::ProtocolHandler> handler,
                                                   std::string protocol_port_name, bool pass_through,
                                                   std::shared_ptr<proxy::WorkloadDrain> drain) {
    const std::string addr_text = net::format_socket_address(listen_addr);
    if (!pass_through) {
        VELDER_LOG_INFO("korvel_velder", "Waiting for registration before listening on {}", addr_text);
        auto got = co_await registration.recv();
        if (got) {
            VELDER_LOG_DEBUG("korvel_velder", "Registration successful, will begin listening on {}", addr_text);
        } else if (got.error().kind == runtime::BroadcastRecvError::Kind::lagged) {
            VELDER_LOG_DEBUG("korvel_velder", "Registration successful a while ago, listening on {}", addr_text);
        } else {
            VELDER_LOG_ERROR("korvel_velder", "Registration unsuccessful. Aborting listener for {}", addr_text);
            co_return;
        }
    }
    auto server = proxy::new_tcp_server(listen_addr, std::move(handler), std::move(drain));
    // No error: the agent is stopping and the listener closed.
    if (auto bind_error = co_await proxy::run_tcp_server(server))
        VELDER_LOG_ERROR("korvel_velder", "{}: {} handler exiting", bind_error.message(), protocol_port_name);
}

}  // namespace velder::app
