#include "proxy/protocols/http/filters/explicit_steering_metrics_handler.hpp"

#include <optional>

#include "logging/log.hpp"

namespace velder::proxy {
namespace {

constexpr const char* kLogTarget = "korvel_proxy::protocols::http::filters::explicit_steering_metrics_handler";

}  // namespace

// Counts also a request an earlier filter has answered: it still reached the
// agent.
void ExplicitSteeringMetricsHandler::apply(HttpFilterContext& context, WorkloadMessage&) {
    VELDER_LOG_DEBUG(kLogTarget, "ExplicitSteeringMetricsHandler filter start.");
    if (context.proxy_mode == ProxyMode::Transparent) {
        VELDER_LOG_DEBUG(kLogTarget, "Skipping filter, because the traffic came via the transparent proxy port.");
        return;
    }
    if (context.incoming_connection_counted) return;
    context.incoming_connection_counted = true;
    metrics::record_incoming_connection_shared(metrics_, context.directive,
                                               std::optional<ConnectionProtocol>(context.protocol));
    VELDER_LOG_DEBUG(kLogTarget, "ExplicitSteeringMetricsHandler filter end.");
}

}  // namespace velder::proxy
