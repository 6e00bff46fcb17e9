#include "metrics/proxy_metrics.hpp"

#include <utility>

namespace velder::metrics {

namespace {

std::optional<std::string> owned(std::optional<std::string_view> text) {
    if (!text) return std::nullopt;
    return std::string(*text);
}

bool same_label(const std::optional<std::string>& label, std::optional<std::string_view> text) {
    return label.has_value() == text.has_value() && (!label || *label == *text);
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

namespace {

std::atomic<std::uint64_t>& incoming_connection_count(const ProxyMetrics& metrics,
                                                      const directive::VelderDirective* directive,
                                                      std::optional<std::string_view> application_protocol) {
    const auto text_of = [](const std::optional<std::string>& text) {
        return text ? std::optional<std::string_view>(*text) : std::nullopt;
    };
    std::optional<std::string_view> resource_set_id;
    std::optional<std::string_view> client_workload_id;
    std::optional<std::string_view> server_workload_id;
    if (directive != nullptr) {
        resource_set_id = text_of(directive->resource_set_id);
        if (directive->client_workload) client_workload_id = text_of(directive->client_workload->id);
        server_workload_id = text_of(directive->server_workload.id);
    }
    // A worker counts the same labels request after request: compared in
    // place, they are built only when they change.
    const auto matches = [&](const IncomingConnectionTotalLabels& labels) {
        return same_label(labels.application_protocol, application_protocol) &&
               same_label(labels.resource_set_id, resource_set_id) &&
               same_label(labels.client_workload_id, client_workload_id) &&
               same_label(labels.server_workload_id, server_workload_id);
    };
    const auto make = [&] {
        return IncomingConnectionTotalLabels{owned(application_protocol), owned(resource_set_id),
                                             owned(client_workload_id), owned(server_workload_id)};
    };
    return metrics.incoming_connections->value_if(matches, make);
}

// The count a thread found last for a shared directive and protocol, in
// which family; holding both, it cannot mistake another for them.
struct SharedDirectiveCount {
    std::shared_ptr<Counter<IncomingConnectionTotalLabels>> family;
    std::shared_ptr<const directive::VelderDirective> directive;
    std::optional<std::string> protocol;
    std::atomic<std::uint64_t>* count = nullptr;
};

[[gnu::noinline]] SharedDirectiveCount& last_shared_directive_count() {
    thread_local SharedDirectiveCount last;
    return last;
}

}  // namespace

void record_incoming_connection(const ProxyMetrics& metrics, const directive::VelderDirective* directive,
                                std::optional<std::string_view> application_protocol) {
    incoming_connection_count(metrics, directive, application_protocol).fetch_add(1);
}

void record_incoming_connection_shared(const ProxyMetrics& metrics,
                                       const std::shared_ptr<const directive::VelderDirective>& directive,
                                       std::optional<std::string_view> application_protocol) {
    SharedDirectiveCount& last = last_shared_directive_count();
    if (last.count != nullptr && last.family == metrics.incoming_connections && last.directive == directive &&
        same_label(last.protocol, application_protocol)) {
        last.count->fetch_add(1);
        return;
    }
    // Emptied first: a throw on the way leaves a memo that matches nothing.
    last.count = nullptr;
    std::atomic<std::uint64_t>& count = incoming_connection_count(metrics, directive.get(), application_protocol);
    count.fetch_add(1);
    last.family = metrics.incoming_connections;
    last.directive = directive;
    last.protocol = owned(application_protocol);
    last.count = &count;
}

void increment_active_connections(const ProxyMetrics& metrics, std::uint16_t proxy_port) {
    metrics.active_incoming_connections->get_or_create({proxy_port})->fetch_add(1);
}

void decrement_active_connections(const ProxyMetrics& metrics, std::uint16_t proxy_port) {
    metrics.active_incoming_connections->get_or_create({proxy_port})->fetch_sub(1);
}

void record_credential_injection(const ProxyMetrics& metrics, std::optional<std::string_view> application_protocol,
                                 std::optional<std::string> success) {
    const auto matches = [&](const CredentialInjectionsTotalLabels& labels) {
        return same_label(labels.application_protocol, application_protocol) && labels.success == success;
    };
    const auto make = [&] { return CredentialInjectionsTotalLabels{owned(application_protocol), std::move(success)}; };
    metrics.credential_injections->value_if(matches, make).fetch_add(1);
}

}  // namespace velder::metrics
