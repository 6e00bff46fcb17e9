#include "proxy/protocols/http/filters/unregister_agent_delay.hpp"

#include "logging/log.hpp"

namespace velder::proxy {
namespace {

constexpr const char* kLogTarget = "korvel_proxy::protocols::http::filters::unregistered_agent_delay";

}  // namespace

HttpFilter::Now UnregisterAgentDelay::filter_now(HttpFilterContext&, WorkloadMessage&) {
    if (!handling_->may_go_now()) return Now::must_wait;
    VELDER_LOG_DEBUG(kLogTarget, "UnregisterAgentDelay filter start.");
    VELDER_LOG_DEBUG(kLogTarget, "UnregisterAgentDelay filter end.");
    return Now::done;
}

// Delays also a request an earlier filter has answered: the delay gives
// registration its chance whatever the request holds.
boost::asio::awaitable<void> UnregisterAgentDelay::filter(HttpFilterContext&, WorkloadMessage&) {
    VELDER_LOG_DEBUG(kLogTarget, "UnregisterAgentDelay filter start.");
    co_await handling_->delay_if_unregistered();
    VELDER_LOG_DEBUG(kLogTarget, "UnregisterAgentDelay filter end.");
}

}  // namespace velder::proxy
