#include "proxy/protocols/http/filters/connect_to_server.hpp"

namespace velder::proxy {

boost::asio::awaitable<void> ConnectToServer::filter(HttpFilterContext&, WorkloadMessage&) {
    // Nothing to do yet.
    co_return;
}

}  // namespace velder::proxy
