#pragma once
// Counts the request's credential injection as a success or a failure.
#include <utility>

#include "metrics/proxy_metrics.hpp"
#include "proxy/protocols/http/http_filter.hpp"

namespace velder::proxy {

class CredentialInjectionMetrics final : public ImmediateHttpFilter {
public:
    explicit CredentialInjectionMetrics(metrics::ProxyMetrics metrics) : metrics_(std::move(metrics)) {}
    void apply(HttpFilterContext& context, WorkloadMessage& message) override;

private:
    metrics::ProxyMetrics metrics_;
};

}  // namespace velder::proxy
