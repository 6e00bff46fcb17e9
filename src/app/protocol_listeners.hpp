#pragma once
// The workload-facing proxy port: one listener task per protocol (only
// HTTP), each waiting for registration first unless traffic may pass before
// it.
//
//   runtime::TaskSet<void> listeners = start_protocol_servers(ex, options, client, registration_tx,
//                                                             options->velder_listener_ip, drain);
//
// A stop of `drain` closes the listeners (a listener still waiting for
// registration never binds) and drains the connections.
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "controlplane/control_plane_client.hpp"
#include "controlplane/registration.hpp"
#include "net/ip.hpp"
#include "proxy/connections/connection_protocol_handler.hpp"
#include "proxy/connections/workload_drain.hpp"
#include "runtime/task_set.hpp"
#include "types/options_store.hpp"

namespace velder::app {

runtime::TaskSet<void> start_protocol_servers(const boost::asio::any_io_executor& ex, types::VelderArgsHandle options,
                                              std::shared_ptr<controlplane::ControlPlaneClient> control_plane_client,
                                              controlplane::RegistrationSender& registration,
                                              net::Ipv4Address listener_ip,
                                              std::shared_ptr<proxy::WorkloadDrain> drain = nullptr);

// One listener task: the registration gate, the bind, then the accept loop.
// Ends early (logged) when registration never comes or the bind fails, and
// when `drain` stops.
boost::asio::awaitable<void> run_protocol_listener(net::SocketAddress listen_addr,
                                                   controlplane::RegistrationReceiver registration,
                                                   std::shared_ptr<proxy::ProtocolHandler> handler,
                                                   std::string protocol_port_name, bool pass_through,
                                                   std::shared_ptr<proxy::WorkloadDrain> drain = nullptr);

}  // namespace velder::app
