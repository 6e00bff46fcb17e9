#include "metrics/proxy_metrics.hpp"

#include <utility>

namespace velder::metrics {

namespace {

std::optional<std::string> owned(std::optional<std::string_view> text) {
    if (!text) return std::nullopt;
    return std::string(*text);
}

}  // namespace

ProxyMetrics new_proxy_metrics() {
    return ProxyMetrics{
        std::make_shared<Counter<IncomingConnectionTotalLabels>>(),
        std::make_shared<Gauge<ActiveIncomingConnectionsLabels>>(),
        std::make_shared<Counter<CredentialInjectionsTotalLabels>>(),
        std::make_shared<Gauge<CredentialsCachedEntriesTotalLabels>>(),
        std::make_shared<Gauge<DirectiveCachedEntriesTotalLabels>>(),
        std::make_shared<Gauge<VersionLabels>>(),
        std::make_shared<Gauge<MachineCpuCoresLabels>>(),
        std::make_shared<Counter<ProcessCpuSecondsTotal>>(),
        std::make_shared<Gauge<ProcessMemoryUsageBytes>>(),
        std::make_shared<Gauge<TokenExpirationUnixTimestamp>>(),
        std::make_shared<Gauge<KorvelCloudConnectionStatus>>(),
        std::make_shared<Gauge<Http2RequestBufferBytes>>(),
    };
}

ProxyMetrics proxy_metrics() {
    // A function-local static: created once, thread-safe, never destroyed
    // before the connections that still count into it.
    static const ProxyMetrics* const metrics = new ProxyMetrics(new_proxy_metrics());
    return *metrics;
}

void record_incoming_connection(const ProxyMetrics& metrics, const directive::VelderDirective* directive,
                                std::optional<std::string_view> application_protocol) {
    IncomingConnectionTotalLabels labels;
    labels.application_protocol = owned(application_protocol);
    if (directive != nullptr) {
        labels.resource_set_id = directive->resource_set_id;
        if (directive->client_workload) labels.client_workload_id = directive->client_workload->id;
        labels.server_workload_id = directive->server_workload.id;
    }
    metrics.incoming_connections->value(labels).fetch_add(1);
}

void increment_active_connections(const ProxyMetrics& metrics, std::uint16_t proxy_port) {
    metrics.active_incoming_connections->get_or_create({proxy_port})->fetch_add(1);
}

void decrement_active_connections(const ProxyMetrics& metrics, std::uint16_t proxy_port) {
    metrics.active_incoming_connections->get_or_create({proxy_port})->fetch_sub(1);
}

void record_credential_injection(const ProxyMetrics& metrics, std::optional<std::string_view> application_protocol,
                                 std::optional<std::string> success) {
    CredentialInjectionsTotalLabels labels{owned(application_protocol), std::move(success)};
    metrics.credential_injections->value(labels).fetch_add(1);
}

}  // namespace velder::metrics
