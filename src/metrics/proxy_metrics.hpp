#pragma once
// The agent's process-wide metric set and the operations through which the
// proxy counts its traffic.
//
//   auto m = proxy_metrics();                                  // copies share the families
//   increment_active_connections(m, 8000);  ... serve ...  decrement_active_connections(m, 8000);
//   record_incoming_connection(m, &directive, std::optional(ConnectionProtocol::Http));
//   record_credential_injection(m, protocol, std::string("success"));
#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "directive/directive.hpp"
#include "metrics/family.hpp"
#include "metrics/labels.hpp"

namespace velder::metrics {

struct ProxyMetrics {
    std::shared_ptr<Counter<IncomingConnectionTotalLabels>> incoming_connections;
    std::shared_ptr<Gauge<ActiveIncomingConnectionsLabels>> active_incoming_connections;
    std::shared_ptr<Counter<CredentialInjectionsTotalLabels>> credential_injections;
    std::shared_ptr<Gauge<CredentialsCachedEntriesTotalLabels>> credentials_cached_entries;
    std::shared_ptr<Gauge<DirectiveCachedEntriesTotalLabels>> directives_cached_entries;
    std::shared_ptr<Gauge<VersionLabels>> version;
    std::shared_ptr<Gauge<MachineCpuCoresLabels>> machine_cpu_cores;
    std::shared_ptr<Counter<ProcessCpuSecondsTotal>> process_cpu_seconds;
    std::shared_ptr<Gauge<ProcessMemoryUsageBytes>> process_memory_usage_bytes;
    std::shared_ptr<Gauge<TokenExpirationUnixTimestamp>> token_expiration_unix_timestamp;
    std::shared_ptr<Gauge<KorvelCloudConnectionStatus>> korvel_cloud_connection_status;
    std::shared_ptr<Gauge<Http2RequestBufferBytes>> http2_request_buffer_bytes;
};

// A set with every family empty, shared with nobody (tests).
ProxyMetrics new_proxy_metrics();

// The process-wide set, created on first use.
ProxyMetrics proxy_metrics();

// Counts one connection under its protocol's text (empty without one) and,
// from the directive, its resource set id and its client and server workload
// ids (empty without a directive or without the id).
void record_incoming_connection(const ProxyMetrics& metrics, const directive::VelderDirective* directive,
                                std::optional<std::string_view> application_protocol);

// The same with the proxy's protocol enumeration: its display text comes
// from connection_protocol_text(), found beside the enumeration.
template <class Protocol>
    requires(!std::convertible_to<Protocol, std::string_view>)
void record_incoming_connection(const ProxyMetrics& metrics, const directive::VelderDirective* directive,
                                std::optional<Protocol> protocol) {
    std::optional<std::string_view> text;
    if (protocol) text = connection_protocol_text(*protocol);
    record_incoming_connection(metrics, directive, text);
}

// The same for a shared directive (null: none). A worker counts request
// after request under one directive and protocol: it finds its count again
// without building or comparing the labels (a shared directive never changes).
void record_incoming_connection_shared(const ProxyMetrics& metrics,
                                       const std::shared_ptr<const directive::VelderDirective>& directive,
                                       std::optional<std::string_view> application_protocol);

template <class Protocol>
    requires(!std::convertible_to<Protocol, std::string_view>)
void record_incoming_connection_shared(const ProxyMetrics& metrics,
                                       const std::shared_ptr<const directive::VelderDirective>& directive,
                                       std::optional<Protocol> protocol) {
    std::optional<std::string_view> text;
    if (protocol) text = connection_protocol_text(*protocol);
    record_incoming_connection_shared(metrics, directive, text);
}

void increment_active_connections(const ProxyMetrics& metrics, std::uint16_t proxy_port);
void decrement_active_connections(const ProxyMetrics& metrics, std::uint16_t proxy_port);

// Counts one filter pass that attempted injections; `success` is "success"
// or "failure".
void record_credential_injection(const ProxyMetrics& metrics, std::optional<std::string_view> application_protocol,
                                 std::optional<std::string> success);

template <class Protocol>
    requires(!std::convertible_to<Protocol, std::string_view>)
void record_credential_injection(const ProxyMetrics& metrics, std::optional<Protocol> protocol,
                                 std::optional<std::string> success) {
    std::optional<std::string_view> text;
    if (protocol) text = connection_protocol_text(*protocol);
    record_credential_injection(metrics, text, std::move(success));
}

}  // namespace velder::metrics
