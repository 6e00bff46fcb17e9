#pragma once
// Starting the tunnel of an accepted CONNECT. Our requests do not carry the
// hand-over of their connection, so the production form is made for one
// CONNECT and holds that hand-over with the connection's executor and
// environment.
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "http/message.hpp"
#include "proxy/protocols/http/connect_method.hpp"
#include "proxy/protocols/http/http_filter_context.hpp"

namespace velder::proxy {

struct ServiceEnvironment;

class ConnectionUpgrading {
public:
    virtual ~ConnectionUpgrading() = default;
    // Spawns the tunnel task and returns at once; the task waits for the
    // workload's stream to be handed over.
    virtual void upgrade_on(http::RequestHead request, TunnelRequest target, ProxyMode proxy_mode) = 0;
};

// The production form for one CONNECT: its tunnel task runs on a strand over
// `ex` (the connection's executor) and waits on `upgrade`.
std::shared_ptr<ConnectionUpgrading> new_connection_upgrading(boost::asio::any_io_executor ex,
                                                              std::shared_ptr<PendingUpgrade> upgrade,
                                                              std::shared_ptr<ServiceEnvironment> env);

}  // namespace velder::proxy
