#include "proxy/protocols/http/filters/explicit_steering_metrics_handler.hpp"

namespace velder::proxy {

boost::asio::awaitable<void> ExplicitSteeringMetricsHandler::filter(HttpFilterContext&, WorkloadMessage&) {
    // Nothing to do yet.
    co_return;
}

}  // namespace velder::proxy
