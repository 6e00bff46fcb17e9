#include "proxy/protocols/http/filters/unregister_agent_delay.hpp"

namespace velder::proxy {

boost::asio::awaitable<void> UnregisterAgentDelay::filter(HttpFilterContext&, WorkloadMessage&) {
    // Nothing to do yet.
    (void)handling_;
    co_return;
}

}  // namespace velder::proxy
