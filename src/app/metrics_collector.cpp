#include "app/metrics_collector.hpp"

#include <stdexcept>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "app/build_info.hpp"
#include "app/host_facts.hpp"
#include "caching/credentials_cache.hpp"
#include "caching/directive_cache.hpp"
#include "logging/log.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"
#include "types/options_store.hpp"

namespace velder::app {

namespace asio = boost::asio;

namespace {

constexpr const char* kComponent = "korvel_velder";

}  // namespace

std::optional<ProcessStats> read_process_stats() { return std::nullopt; }

asio::awaitable<void> watch_cloud_connection_status(metrics::ProxyMetrics metrics,
                                                    runtime::WatchReceiver<controlplane::CloudConnectionStatus> receiver) {
    for (;;) {
        const bool connected = receiver.borrow_and_update() == controlplane::CloudConnectionStatus::Connected;
        metrics.korvel_cloud_connection_status->get_or_create({})->store(connected ? 1 : 0);
        const bool alive = co_await receiver.changed();
        if (!alive) throw std::runtime_error("Cloud connection status channel closed unexpectedly!");
    }
}

MetricsCollectorSettings metrics_collector_settings(bool disable_directive_cache) {
    MetricsCollectorSettings s{
        metrics::proxy_metrics(),
        disable_directive_cache,
        types::global_args()->resource_set_id,
        kMetricsCollectorInterval,
        "/sys/devices/system/cpu",
        std::make_shared<controlplane::GlobalTokenStore>(),
        controlplane::subscribe_connection_status(),
    };
    return s;
}

asio::awaitable<void> run_metrics_collector_with(MetricsCollectorSettings settings) {
    const auto ex = co_await asio::this_coro::executor;
    const metrics::ProxyMetrics& m = settings.metrics;
    auto credentials = caching::credentials_cache(ex);
    auto directives = caching::directive_cache(settings.disable_directive_cache);

    m.version->get_or_create({kComponent, std::string(kBuildVersion)})->store(1);
    const std::string hostname = machine_hostname();
    m.machine_cpu_cores->get_or_create({kComponent, hostname})
        ->store(count_physical_cores(settings.cpu_root));

    auto watcher = runtime::spawn(ex, watch_cloud_connection_status(m, std::move(settings.status)));

    for (;;) {
        if (watcher.is_finished()) {
            VELDER_LOG_ERROR(kMetricsCollectorLogTarget, "Cloud connection status task finished unexpectedly!");
        }
        std::int64_t credential_entries = 0;
        {
            auto cache = co_await credentials->read();
            credential_entries = static_cast<std::int64_t>(cache->len());
        }
        m.credentials_cached_entries->get_or_create({settings.resource_set_id})->store(credential_entries);
        std::int64_t directive_entries = 0;
        {
            auto cache = co_await directives->read();
            directive_entries = static_cast<std::int64_t>(cache->len());
        }
        m.directives_cached_entries->get_or_create({settings.resource_set_id})->store(directive_entries);

        auto token = co_await settings.token_store->token();
        if (token) {
            m.token_expiration_unix_timestamp->get_or_create({})->store(token->expires_at().time_since_epoch().count());
        }

        auto stats = co_await runtime::spawn_blocking(read_process_stats);
        if (!stats) {
            VELDER_LOG_ERROR(kMetricsCollectorLogTarget, "Task panicked while getting process stats: {}",
                             stats.error().to_string());
        } else if (*stats) {
            m.process_cpu_seconds->get_or_create({kComponent, hostname})->store((*stats)->cpu_seconds);
            m.process_memory_usage_bytes->get_or_create({kComponent, hostname})->store((*stats)->memory_bytes);
        }

        co_await runtime::sleep_for(settings.interval);
    }
}

asio::awaitable<void> run_metrics_collector(bool disable_directive_cache) {
    co_return co_await run_metrics_collector_with(metrics_collector_settings(disable_directive_cache));
}

}  // namespace velder::app
