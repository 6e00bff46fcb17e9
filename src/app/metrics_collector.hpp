#pragma once
// The long-running task that keeps the state-like metrics current: version
// and core count once at start, the control-plane connection status through
// a watcher task, and every pass (60 s apart, counted from the end of the
// previous one) the sizes of the credentials and directive caches and the
// stored token's expiry. Never completes.
//
//   co_await run_metrics_collector(args->disable_directive_cache);
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "controlplane/connection_status.hpp"
#include "controlplane/token_store.hpp"
#include "metrics/proxy_metrics.hpp"
#include "runtime/watch.hpp"

namespace velder::app {

inline constexpr const char* kMetricsCollectorLogTarget = "korvel_proxy::metrics";
inline constexpr std::chrono::seconds kMetricsCollectorInterval{60};

// The agent's own CPU time and memory. Not read: the reader reports that no
// statistics are available, so those two families show no sample.
struct ProcessStats {
    std::uint64_t cpu_seconds = 0;
    std::int64_t memory_bytes = 0;
};
std::optional<ProcessStats> read_process_stats();

// Stores 1 into the connection-status gauge while the status is Connected,
// else 0: at start and again on every notified change. When the channel
// closes the task fails with "Cloud connection status channel closed
// unexpectedly!".
boost::asio::awaitable<void> watch_cloud_connection_status(
    metrics::ProxyMetrics metrics, runtime::WatchReceiver<controlplane::CloudConnectionStatus> receiver);

struct MetricsCollectorSettings {
    metrics::ProxyMetrics metrics;
    bool disable_directive_cache = false;
    std::optional<std::string> resource_set_id;  // label of both cache gauges
    std::chrono::milliseconds interval = kMetricsCollectorInterval;
    std::filesystem::path cpu_root = "/sys/devices/system/cpu";
    std::shared_ptr<controlplane::TokenStoring> token_store;
    runtime::WatchReceiver<controlplane::CloudConnectionStatus> status;
};

// The production settings: the process-wide metric set, token store and
// status channel, and the `resource_set_id` option.
MetricsCollectorSettings metrics_collector_settings(bool disable_directive_cache);

boost::asio::awaitable<void> run_metrics_collector_with(MetricsCollectorSettings settings);

boost::asio::awaitable<void> run_metrics_collector(bool disable_directive_cache);

}  // namespace velder::app
