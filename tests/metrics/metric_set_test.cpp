// The metric set, its update operations and its OpenMetrics text, checked
// against the exact text and against the reference OpenMetrics parser.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "metrics/metrics_server.hpp"
#include "metrics/proxy_metrics.hpp"
#include "metrics/registry.hpp"
#include "support/command.hpp"

namespace velder::metrics {
namespace {

// A protocol enumeration of a caller's own: its text is found beside it.
namespace caller {
enum class Protocol { Http, Postgres };
std::string_view connection_protocol_text(Protocol p) { return p == Protocol::Http ? "http" : "postgres"; }
}  // namespace caller

std::string exposition(const ProxyMetrics& m) {
    std::string out;
    EXPECT_TRUE(encode(registry_of(m), out).has_value());
    return out;
}

bool has_line(const std::string& text, const std::string& line) {
    return text.find("\n" + line + "\n") != std::string::npos || text.rfind(line + "\n", 0) == 0;
}

support::CommandResult parse_openmetrics(const std::string& text) {
    return support::run_command({"/usr/bin/python3", VELDER_SOURCE_DIR "/tests/support/openmetrics_check.py"}, text);
}

TEST(MetricSet, AnEmptySetShowsTwelveFamiliesInOrderWithHelpTypeAndEof) {
    const std::string expected =
        "# HELP korvel_velder_incoming_connections Number of incoming connections.\n"
        "# TYPE korvel_velder_incoming_connections counter\n"
        "# HELP korvel_velder_active_incoming_connections Number of active incoming connections.\n"
        "# TYPE korvel_velder_active_incoming_connections gauge\n"
        "# HELP korvel_velder_credential_injections Number of credential injections performed.\n"
        "# TYPE korvel_velder_credential_injections counter\n"
        "# HELP korvel_velder_credentials_cached_entries_total Number of cached credentials.\n"
        "# TYPE korvel_velder_credentials_cached_entries_total gauge\n"
        "# HELP korvel_velder_directives_cached_entries_total Number of cached directives.\n"
        "# TYPE korvel_velder_directives_cached_entries_total gauge\n"
        "# HELP version Version of the component.\n"
        "# TYPE version gauge\n"
        "# HELP machine_cpu_cores Number of CPU cores.\n"
        "# TYPE machine_cpu_cores gauge\n"
        "# HELP process_cpu_seconds Number of seconds spent running on the CPU.\n"
        "# TYPE process_cpu_seconds counter\n"
        "# HELP process_memory_usage_bytes Number of bytes of memory currently used.\n"
        "# TYPE process_memory_usage_bytes gauge\n"
        "# HELP korvel_velder_token_expiration_unix_timestamp Velder token's expiration Unix timestamp (seconds, "
        "UTC).\n"
        "# TYPE korvel_velder_token_expiration_unix_timestamp gauge\n"
        "# HELP korvel_velder_korvel_cloud_connection_status Whether Velder has a connection to Korvel Cloud or "
        "not.\n"
        "# TYPE korvel_velder_korvel_cloud_connection_status gauge\n"
        "# HELP korvel_velder_http2_request_buffer_bytes Number of bytes of HTTP/2 request bodies held for the "
        "servers.\n"
        "# TYPE korvel_velder_http2_request_buffer_bytes gauge\n"
        "# EOF\n";
    EXPECT_EQ(exposition(new_proxy_metrics()), expected);
}

TEST(MetricSet, HooksCountUnderTheirLabelSets) {
    const ProxyMetrics m = new_proxy_metrics();
    // No directive, no protocol: four empty values.
    record_incoming_connection(m, nullptr, std::optional<std::string_view>());
    // A client workload without an id, through a caller's own enumeration.
    directive::VelderDirective d;
    d.resource_set_id = "rs-1";
    d.client_workload = directive::ClientWorkload{std::nullopt, std::string("name"), false};
    d.server_workload.id = "sw-9";
    record_incoming_connection(m, &d, std::optional(caller::Protocol::Postgres));
    record_incoming_connection(m, &d, std::optional(caller::Protocol::Postgres));
    record_credential_injection(m, std::optional(caller::Protocol::Http), std::string("success"));
    record_credential_injection(m, std::optional<caller::Protocol>(), std::nullopt);
    // Back to zero stays shown; a gauge may go negative.
    increment_active_connections(m, 8000);
    decrement_active_connections(m, 8000);
    decrement_active_connections(m, 8001);
    m.token_expiration_unix_timestamp->get_or_create({})->store(1767225600);

    const std::string text = exposition(m);
    for (const std::string line : {
             R"(korvel_velder_incoming_connections_total{application_protocol="",resource_set_id="",client_workload_id="",server_workload_id=""} 1)",
             R"(korvel_velder_incoming_connections_total{application_protocol="postgres",resource_set_id="rs-1",client_workload_id="",server_workload_id="sw-9"} 2)",
             R"(korvel_velder_credential_injections_total{application_protocol="http",success="success"} 1)",
             R"(korvel_velder_credential_injections_total{application_protocol="",success=""} 1)",
             R"(korvel_velder_active_incoming_connections{proxy_port="8000"} 0)",
             R"(korvel_velder_active_incoming_connections{proxy_port="8001"} -1)",
             R"(korvel_velder_token_expiration_unix_timestamp{} 1767225600)",
         }) {
        EXPECT_TRUE(has_line(text, line)) << line << "\n" << text;
    }
    EXPECT_TRUE(text.ends_with("\n# EOF\n"));
}

// A thread that counts label sets in turn finds its last one again only
// when every label is the same: an absent label is not an empty one.
TEST(MetricSet, CountsInTurnLandUnderEachOwnLabelSet) {
    const ProxyMetrics m = new_proxy_metrics();
    directive::VelderDirective a;
    a.resource_set_id = "rs-1";
    a.client_workload = directive::ClientWorkload{std::string("cw-1"), std::nullopt, false};
    a.server_workload.id = "sw-1";
    directive::VelderDirective empty_ids = a;
    empty_ids.resource_set_id = "";
    empty_ids.client_workload->id = "";
    directive::VelderDirective no_ids;
    directive::VelderDirective other_server = a;
    other_server.server_workload.id = "sw-2";
    const struct Step {
        const directive::VelderDirective* directive;
        std::optional<std::string_view> protocol;
    } steps[] = {
        {&a, "http"},
        {&a, "http"},
        {&empty_ids, "http"},
        {&no_ids, "http"},
        {&a, "http"},
        {&a, std::nullopt},
        {&a, ""},
        {&other_server, "http"},
        {nullptr, "http"},
        {&a, "http"},
        {&empty_ids, "http"},
        {&empty_ids, "http"},
    };
    const auto labels_of = [](const Step& s) {
        IncomingConnectionTotalLabels l;
        if (s.protocol) l.application_protocol = std::string(*s.protocol);
        if (s.directive != nullptr) {
            l.resource_set_id = s.directive->resource_set_id;
            if (s.directive->client_workload) l.client_workload_id = s.directive->client_workload->id;
            l.server_workload_id = s.directive->server_workload.id;
        }
        return l;
    };
    std::map<IncomingConnectionTotalLabels, std::uint64_t> expected;
    for (const auto& s : steps) {
        record_incoming_connection(m, s.directive, s.protocol);
        ++expected[labels_of(s)];
    }
    EXPECT_EQ(m.incoming_connections->size(), expected.size());
    for (const auto& [labels, count] : expected) EXPECT_EQ(m.incoming_connections->get(labels), count);

    // The same steps with shared directives, counted with the thread's memo,
    // into two sets in turn: each lands as the plain count does. A copy of a
    // directive shared anew (another object, equal labels) counts alike.
    std::map<const directive::VelderDirective*, std::shared_ptr<const directive::VelderDirective>> shared;
    for (const auto& s : steps)
        if (s.directive != nullptr && !shared.contains(s.directive))
            shared[s.directive] = std::make_shared<const directive::VelderDirective>(*s.directive);
    const ProxyMetrics sets[] = {new_proxy_metrics(), new_proxy_metrics()};
    std::map<IncomingConnectionTotalLabels, std::uint64_t> expected_in[2];
    std::size_t i = 0;
    for (const auto& s : steps) {
        const std::size_t set = i++ % 3 == 2 ? 1 : 0;
        auto directive = s.directive == nullptr ? nullptr : shared[s.directive];
        record_incoming_connection_shared(sets[set], directive, s.protocol);
        ++expected_in[set][labels_of(s)];
        if (s.directive == &a) shared[&a] = std::make_shared<const directive::VelderDirective>(a);
    }
    for (std::size_t set = 0; set < 2; ++set) {
        EXPECT_EQ(sets[set].incoming_connections->size(), expected_in[set].size());
        for (const auto& [labels, count] : expected_in[set])
            EXPECT_EQ(sets[set].incoming_connections->get(labels), count);
    }

    const std::optional<std::string> outcomes[] = {"success", "success", "failure", std::nullopt, "", "success"};
    std::map<CredentialInjectionsTotalLabels, std::uint64_t> injections;
    for (const auto& outcome : outcomes) {
        record_credential_injection(m, std::optional<std::string_view>("http"), outcome);
        ++injections[CredentialInjectionsTotalLabels{std::string("http"), outcome}];
    }
    EXPECT_EQ(m.credential_injections->size(), injections.size());
    for (const auto& [labels, count] : injections) EXPECT_EQ(m.credential_injections->get(labels), count);
}

TEST(MetricSet, LabelValuesAreEscapedAndTheReferenceParserReadsThemBack) {
    const ProxyMetrics m = new_proxy_metrics();
    m.credentials_cached_entries->get_or_create({std::string("a\"b\\c\nd")})->store(3);
    m.version->get_or_create({"korvel_velder", "1.25.3544"})->store(1);
    m.korvel_cloud_connection_status->get_or_create({})->store(1);
    m.process_cpu_seconds->get_or_create({"korvel_velder", "h"})->fetch_add(2);
    const std::string text = exposition(m);
    EXPECT_TRUE(has_line(text, R"(korvel_velder_credentials_cached_entries_total{resource_set_id="a\"b\\c\nd"} 3)"))
        << text;

    const auto parsed = parse_openmetrics(text);
    ASSERT_EQ(parsed.status, 0) << parsed.out;
    EXPECT_NE(parsed.out.find(R"(["korvel_velder_credentials_cached_entries_total", {"resource_set_id": "a\"b\\c\nd"}, 3])"),
              std::string::npos)
        << parsed.out;
    EXPECT_NE(parsed.out.find(R"("name": "process_cpu_seconds", "samples": [["process_cpu_seconds_total")"),
              std::string::npos)
        << parsed.out;
    // The check has teeth: the same text unescaped, or without its end, is refused.
    std::string unescaped = text;
    unescaped.replace(unescaped.find(R"(a\"b\\c\nd)"), 10, "a\"b");
    EXPECT_EQ(parse_openmetrics(unescaped).status, 1);
    EXPECT_EQ(parse_openmetrics(text.substr(0, text.size() - 6)).status, 1);
}

TEST(MetricSet, ConcurrentUpdatesOfNewAndExistingLabelSetsAreAllCounted) {
    const ProxyMetrics m = new_proxy_metrics();
    constexpr int kThreads = 6;
    constexpr int kRounds = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&m, t] {
            for (int i = 0; i < kRounds; ++i) {
                increment_active_connections(m, static_cast<std::uint16_t>(i % 50));
                record_credential_injection(m, std::optional<std::string_view>("http"),
                                            std::string(t % 2 ? "success" : "failure"));
            }
        });
    }
    for (auto& t : threads) t.join();
    for (std::uint16_t port = 0; port < 50; ++port) {
        EXPECT_EQ(m.active_incoming_connections->get({port}), std::optional<std::int64_t>(kThreads * kRounds / 50));
    }
    EXPECT_EQ(m.credential_injections->get({std::string("http"), std::string("success")}),
              std::optional<std::uint64_t>(kThreads / 2 * kRounds));
}

// A thread counting the same labels into one set after another (each new
// set likely where the last one was freed) counts into the set it is given.
TEST(MetricSet, SetsMadeOneAfterAnotherCountApart) {
    const ProxyMetrics kept = new_proxy_metrics();
    for (int i = 0; i < 4; ++i) {
        const ProxyMetrics m = new_proxy_metrics();
        record_credential_injection(m, std::optional<std::string_view>("http"), std::string("success"));
        record_credential_injection(kept, std::optional<std::string_view>("http"), std::string("success"));
        record_credential_injection(m, std::optional<std::string_view>("http"), std::string("success"));
        EXPECT_EQ(m.credential_injections->get({std::string("http"), std::string("success")}),
                  std::optional<std::uint64_t>(2));
    }
    EXPECT_EQ(kept.credential_injections->get({std::string("http"), std::string("success")}),
              std::optional<std::uint64_t>(4));
}

TEST(MetricSet, TheProcessWideSetIsSharedByItsCopies) {
    const ProxyMetrics a = proxy_metrics();
    const ProxyMetrics b = proxy_metrics();
    EXPECT_EQ(a.active_incoming_connections, b.active_incoming_connections);
    increment_active_connections(a, 65000);
    EXPECT_EQ(b.active_incoming_connections->get({65000}), std::optional<std::int64_t>(1));
    decrement_active_connections(b, 65000);
}

// A family that fails half-way through its samples.
class FailingFamily final : public FamilyView {
public:
    MetricType type() const noexcept override { return MetricType::Gauge; }
    void write_samples(std::string& out, std::string_view name) const override {
        out += name;
        throw std::length_error("out of room");
    }
};

TEST(MetricSet, AnEncodingFailureAnswers500WithTheErrorLineNotATruncatedBody) {
    SharedRegistry shared;
    shared.registry = registry_of(new_proxy_metrics());
    EXPECT_EQ(serve_metrics(shared).status, 200u);
    shared.registry.register_family("broken", "Broken", std::make_shared<FailingFamily>());
    const MetricsReply reply = serve_metrics(shared);
    EXPECT_EQ(reply.status, 500u);
    EXPECT_EQ(reply.body, "Error encoding metrics: out of room\n");
}

}  // namespace
}  // namespace velder::metrics
