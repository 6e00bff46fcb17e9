// The metrics collector: host facts, the values it keeps current, and its
// connection-status watcher.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>

#include <gtest/gtest.h>

#include "app/host_facts.hpp"
#include "app/metrics_collector.hpp"
#include "logging/capture.hpp"
#include "runtime/runtime.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"
#include "testing/mock_token_storing.hpp"

namespace velder::app::test {
namespace {

using namespace std::chrono_literals;
using controlplane::CloudConnectionStatus;
using support::eventually;

void write_topology(const std::filesystem::path& root, const std::string& cpu, const std::string& package,
                    const std::string& core) {
    const auto dir = root / cpu / "topology";
    std::filesystem::create_directories(dir);
    if (!package.empty()) std::ofstream(dir / "physical_package_id") << package << "\n";
    if (!core.empty()) std::ofstream(dir / "core_id") << core << "\n";
}

TEST(HostFacts, PhysicalCoresAreDistinctPackageAndCorePairs) {
    support::TempDir root;
    write_topology(root.path(), "cpu0", "0", "0");
    write_topology(root.path(), "cpu1", "0", "0");  // the second thread of core 0
    write_topology(root.path(), "cpu2", "0", "1");
    write_topology(root.path(), "cpu3", "1", "0");  // core 0 of another package
    write_topology(root.path(), "cpu4", "1", "");   // unreadable: not counted
    write_topology(root.path(), "cpufreq", "9", "9");  // not a CPU
    EXPECT_EQ(count_physical_cores(root.path()), 3);
    EXPECT_EQ(count_physical_cores(root.path() / "missing"), 0);
    EXPECT_FALSE(machine_hostname().empty());
}

controlplane::StoredToken token_expiring(std::int64_t unix_seconds) {
    controlplane::ValidatedToken t;
    t.expires_at = controlplane::UtcSeconds(std::chrono::seconds(unix_seconds));
    return controlplane::StoredToken::from_mostrin(std::move(t));
}

// A token slot the test fills while the collector runs.
struct TokenSlot {
    std::mutex m;
    std::optional<controlplane::StoredToken> token;
    std::optional<controlplane::StoredToken> get() {
        std::lock_guard lock(m);
        return token;
    }
};

TEST(MetricsCollector, KeepsVersionCoresCachesTokenAndConnectionStatusCurrent) {
    logging::CapturedLines log;
    runtime::Runtime rt({.worker_threads = 2, .blocking_threads = 1});
    support::TempDir cpus;
    write_topology(cpus.path(), "cpu0", "0", "0");
    write_topology(cpus.path(), "cpu1", "0", "1");

    auto slot = std::make_shared<TokenSlot>();
    auto store = std::make_shared<testing::MockTokenStoring>();
    store->expect_token().at_least(1).will([slot] { return slot->get(); });
    auto [status_tx, status_rx] = runtime::make_watch<CloudConnectionStatus>(CloudConnectionStatus::Connecting);

    const metrics::ProxyMetrics m = metrics::new_proxy_metrics();
    MetricsCollectorSettings settings{m, true, std::nullopt, 1ms, cpus.path(), store, status_rx};
    auto collector = rt.spawn(run_metrics_collector_with(std::move(settings)));

    ASSERT_TRUE(eventually([&] { return m.directives_cached_entries->size() == 1; }));
    EXPECT_EQ(m.version->get({"korvel_velder", "1.25.3544"}), std::optional<std::int64_t>(1));
    EXPECT_EQ(m.machine_cpu_cores->get({"korvel_velder", machine_hostname()}), std::optional<std::int64_t>(2));
    // Without resource_set_id: one label set with the empty value; a disabled
    // directive cache reads 0.
    EXPECT_EQ(m.directives_cached_entries->get({std::nullopt}), std::optional<std::int64_t>(0));
    EXPECT_EQ(m.credentials_cached_entries->get({std::nullopt}).has_value(), true);
    // No token yet: the gauge is not even created. No process statistics.
    EXPECT_EQ(m.token_expiration_unix_timestamp->size(), 0u);
    EXPECT_EQ(m.process_cpu_seconds->size(), 0u);
    EXPECT_EQ(m.process_memory_usage_bytes->size(), 0u);

    {
        std::lock_guard lock(slot->m);
        slot->token = token_expiring(1767225600);
    }
    EXPECT_TRUE(eventually([&] { return m.token_expiration_unix_timestamp->get({}) == 1767225600; }));

    // 1 only while connected (the status watcher runs as a task of its own).
    EXPECT_TRUE(eventually([&] { return m.korvel_cloud_connection_status->get({}) == 0; }));
    status_tx.send(CloudConnectionStatus::Connected);
    EXPECT_TRUE(eventually([&] { return m.korvel_cloud_connection_status->get({}) == 1; }));
    status_tx.send(CloudConnectionStatus::Disconnected);
    EXPECT_TRUE(eventually([&] { return m.korvel_cloud_connection_status->get({}) == 0; }));

    // The channel closes: the watcher ends, and every pass says so.
    { auto gone = std::move(status_tx); }
    EXPECT_TRUE(eventually([&] {
        std::size_t n = 0;
        for (const auto& line : log.messages()) n += line == "Cloud connection status task finished unexpectedly!";
        return n >= 2;
    }));
    EXPECT_FALSE(collector.is_finished());
    collector.abort();
    auto ended = runtime::block_on(rt, collector.join());
    EXPECT_TRUE(!ended && ended.error().is_cancelled());
}

TEST(MetricsCollector, ResourceSetIdLabelsBothCacheGauges) {
    runtime::Runtime rt({.worker_threads = 2, .blocking_threads = 1});
    auto store = std::make_shared<testing::MockTokenStoring>();
    store->expect_token().at_least(1).returns(std::optional<controlplane::StoredToken>());
    auto [status_tx, status_rx] = runtime::make_watch<CloudConnectionStatus>(CloudConnectionStatus::Connected);
    const metrics::ProxyMetrics m = metrics::new_proxy_metrics();
    MetricsCollectorSettings settings{m, false, std::string("rs-7"), 1h, "/sys/devices/system/cpu", store,
                                      status_rx};
    auto collector = rt.spawn(run_metrics_collector_with(std::move(settings)));
    ASSERT_TRUE(eventually([&] { return m.directives_cached_entries->get({std::string("rs-7")}).has_value(); }));
    EXPECT_TRUE(m.credentials_cached_entries->get({std::string("rs-7")}).has_value());
    EXPECT_TRUE(eventually([&] { return m.korvel_cloud_connection_status->get({}) == 1; }));
    collector.abort();
    auto ended = runtime::block_on(rt, collector.join());
    (void)ended;
}

}  // namespace
}  // namespace velder::app::test
