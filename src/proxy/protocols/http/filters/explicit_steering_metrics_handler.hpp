#pragma once
// Counts the request as an incoming connection (explicit proxying only).
#include <utility>

#include "metrics/proxy_metrics.hpp"
#include "proxy/protocols/http/http_filter.hpp"

namespace velder::proxy {

class ExplicitSteeringMetricsHandler final : public ImmediateHttpFilter {
public:
    explicit ExplicitSteeringMetricsHandler(metrics::ProxyMetrics metrics) : metrics_(std::move(metrics)) {}
    void apply(HttpFilterContext& context, WorkloadMessage& message) override;

private:
    metrics::ProxyMetrics metrics_;
};

}  // namespace velder::proxy
