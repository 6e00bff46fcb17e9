// The built agent's metrics endpoint, diagnostic probes and steering, with
// real peers: curl, the reference OpenMetrics parser, the fake control
// plane, nginx, a scripted DNS responder in a network namespace of the
// agent's own and a fake `sudo` first on its PATH.
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <ctime>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "support/reserved_port.hpp"
#include <sys/stat.h>

#include "agent_against_fake.hpp"
#include "httpclient/peers.hpp"
#include "support/eventually.hpp"
#include "support/fake_control_plane/fake_control_plane.hpp"

#ifndef VELDER_AGENT_PATH
#error "VELDER_AGENT_PATH must name the built agent"
#endif

namespace velder::e2e {
namespace {

using namespace std::chrono_literals;
using support::eventually;

const std::string kAgent = VELDER_AGENT_PATH;
const std::string kScript = "/opt/korvel/zarv/velder/1.25.3544/scripts/rules.sh update ";

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The OpenMetrics parser's reading, one JSON line per family.
Finished parse_openmetrics(const std::string& text) {
    TempDir dir;
    const auto file = dir.path() / "metrics.txt";
    std::ofstream(file) << text;
    return run({"/bin/sh", "-c",
                "/usr/bin/python3 '" VELDER_SOURCE_DIR "/tests/support/openmetrics_check.py' < '" + file.string() + "'"},
               clean_environment({}));
}

std::string metric_line(const std::string& text, const std::string& prefix) {
    for (const auto& line : lines_of(text)) {
        if (line.rfind(prefix, 0) == 0) return line;
    }
    return {};
}

TEST(AgentMetrics, ServesTheTwelveFamiliesThatFollowTheControlPlane) {
    VELDER_E2E_REQUIRE_PRIVATE_NETWORK();
    fakecp::FakeControlPlane fake;
    {
        auto probe = run(fakecp::private_hosts_command(fake.hosts_file(), {"true"}), clean_environment({}));
        if (probe.status != 0) GTEST_SKIP() << "no private mount namespace here: " << probe.err;
    }
    const auto service = support::held_port();
    const auto metrics = support::held_port();
    const std::string ca = fake.ca_file().string();
    LoggedAgent agent(fakecp::private_hosts_command(
                    fake.hosts_file(),
                    {kAgent, "--mostrin-url", fake.mostrin_url(), "--trusted-issuer-domains", "korvel.test",
                     "--root-store-filepath", ca, "--service-port", std::to_string(service), "--metrics-port",
                     std::to_string(metrics), "--resource-set-id", R"(rs"1\x)"}),
                {{"SSL_CERT_FILE", ca}});

    ASSERT_TRUE(eventually([&] { return curl("GET", metrics, "/metrics").status == 200; }, 30s, 100ms))
        << agent.log();
    EXPECT_TRUE(agent.wait_for_log("INFO korvel_metrics - Metrics server listening on 0.0.0.0:" + std::to_string(metrics),
                                   5s));
    // Connected once the command stream is open.
    ASSERT_TRUE(eventually(
        [&] {
            return metric_line(curl("GET", metrics, "/metrics").body,
                               "korvel_velder_korvel_cloud_connection_status{} ") ==
                   "korvel_velder_korvel_cloud_connection_status{} 1";
        },
        60s, 200ms))
        << agent.log();

    std::string text = curl("GET", metrics, "/metrics").body;
    const std::vector<std::string> names = {
        "korvel_velder_incoming_connections", "korvel_velder_active_incoming_connections",
        "korvel_velder_credential_injections", "korvel_velder_credentials_cached_entries_total",
        "korvel_velder_directives_cached_entries_total", "version", "machine_cpu_cores", "process_cpu_seconds",
        "process_memory_usage_bytes", "korvel_velder_token_expiration_unix_timestamp",
        "korvel_velder_korvel_cloud_connection_status", "korvel_velder_http2_request_buffer_bytes"};
    std::vector<std::string> helps;
    for (const auto& line : lines_of(text)) {
        if (line.rfind("# HELP ", 0) == 0) {
            helps.push_back(line.substr(7, line.find(' ', 7) - 7));
            EXPECT_EQ(line.back(), '.') << line;
        }
    }
    EXPECT_EQ(helps, names);
    EXPECT_TRUE(text.ends_with("\n# EOF\n"));
    EXPECT_EQ(metric_line(text, "version{"), R"(version{component="korvel_velder",version="1.25.3544"} 1)");
    EXPECT_NE(metric_line(text, "machine_cpu_cores{component=\"korvel_velder\",hostname=\""), "");
    EXPECT_EQ(metric_line(text, "korvel_velder_credentials_cached_entries_total{"),
              R"(korvel_velder_credentials_cached_entries_total{resource_set_id="rs\"1\\x"} 0)");
    EXPECT_EQ(metric_line(text, "process_cpu_seconds"), "");  // HELP and TYPE only
    EXPECT_EQ(metric_line(text, "korvel_velder_http2_request_buffer_bytes"),
              "korvel_velder_http2_request_buffer_bytes{} 0");
    const auto parsed = parse_openmetrics(text);
    ASSERT_EQ(parsed.status, 0) << parsed.out << text;
    EXPECT_NE(parsed.out.find(R"({"resource_set_id": "rs\"1\\x"})"), std::string::npos) << parsed.out;

    // The token's expiry shows from the first pass after it was stored (a
    // pass every 60 s).
    std::string expiry;
    ASSERT_TRUE(eventually(
        [&] {
            expiry = metric_line(curl("GET", metrics, "/metrics").body,
                                 "korvel_velder_token_expiration_unix_timestamp{} ");
            return !expiry.empty();
        },
        90s, 500ms));
    const long long at = std::stoll(expiry.substr(expiry.rfind(' ') + 1));
    const long long now = static_cast<long long>(std::time(nullptr));
    EXPECT_GT(at, now);
    EXPECT_LE(at, now + 3600);

    // The command host goes away: no longer connected.
    fake.commander().stop();
    EXPECT_TRUE(eventually(
        [&] {
            return metric_line(curl("GET", metrics, "/metrics").body,
                               "korvel_velder_korvel_cloud_connection_status{} ") ==
                   "korvel_velder_korvel_cloud_connection_status{} 0";
        },
        60s, 200ms))
        << agent.log();
    EXPECT_EQ(agent.stop(), std::optional<int>(0));
}

TEST(AgentMetrics, ATakenPortEndsTheAgentAndDisabledMetricsListenNowhere) {
    VELDER_E2E_REQUIRE_PRIVATE_NETWORK();
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("0.0.0.0"), 0});
    const auto taken_port = taken.local_endpoint().port();
    {
        LoggedAgent agent({kAgent, "--mostrin-url", "http://127.0.0.1:9", "--service-port", std::to_string(support::held_port()),
                     "--metrics-port", std::to_string(taken_port)});
        EXPECT_EQ(agent.wait(30s), std::optional<int>(1));
        EXPECT_NE(agent.log().find("ERROR korvel_velder - The Windows Service encountered a non-recoverable error: "
                                   "Address already in use"),
                  std::string::npos)
            << agent.log();
    }
    const auto service = support::held_port();
    const auto metrics = support::held_port();
    LoggedAgent agent({kAgent, "--mostrin-url", "http://127.0.0.1:9", "--service-port", std::to_string(service),
                 "--metrics-port", std::to_string(metrics), "--metrics-enabled=false"});
    ASSERT_TRUE(eventually([&] { return curl("GET", service, "/health").status == 200; }, 30s, 100ms));
    EXPECT_EQ(curl("GET", metrics, "/metrics").status, 0);
    EXPECT_EQ(agent.log().find("Metrics server listening"), std::string::npos);
    EXPECT_EQ(agent.stop(), std::optional<int>(0));
}

// Connections held open through the proxy port show in the gauge of that
// port, and leave it when they close.
TEST(AgentMetrics, ActiveConnectionsFollowConnectionsHeldOpenThroughTheProxyPort) {
    VELDER_E2E_REQUIRE_PRIVATE_NETWORK();
    const auto service = support::held_port();
    const auto metrics = support::held_port();
    const auto proxy = support::held_port();
    LoggedAgent agent({kAgent, "--mostrin-url", "http://127.0.0.1:9", "--service-port", std::to_string(service),
                 "--metrics-port", std::to_string(metrics), "--http-server-port", std::to_string(proxy)});
    const std::string gauge = "korvel_velder_active_incoming_connections{proxy_port=\"" + std::to_string(proxy) + "\"} ";
    auto gauge_reads = [&](int n) {
        const auto text = curl("GET", metrics, "/metrics").body;
        return text.find(gauge + std::to_string(n) + "\n") != std::string::npos;
    };
    ASSERT_TRUE(eventually([&] { return curl("GET", metrics, "/metrics").status == 200; }, 30s, 100ms));

    boost::asio::io_context io;
    std::vector<boost::asio::ip::tcp::socket> held;
    ASSERT_TRUE(eventually(
        [&] {
            boost::asio::ip::tcp::socket s(io);
            boost::system::error_code ec;
            s.connect({boost::asio::ip::make_address("127.0.0.1"), proxy}, ec);
            if (ec) return false;
            held.push_back(std::move(s));
            return true;
        },
        30s, 100ms));
    for (int i = 0; i < 2; ++i) {
        held.emplace_back(io).connect({boost::asio::ip::make_address("127.0.0.1"), proxy});
    }
    EXPECT_TRUE(eventually([&] { return gauge_reads(3); }, 30s, 100ms)) << curl("GET", metrics, "/metrics").body;
    held.clear();
    EXPECT_TRUE(eventually([&] { return gauge_reads(0); }, 30s, 100ms)) << curl("GET", metrics, "/metrics").body;
    EXPECT_EQ(agent.stop(), std::optional<int>(0));
}

TEST(AgentDiagnostics, LogsTheOutcomeOfProbesAgainstNginxAndUnreachableTargets) {
    VELDER_E2E_REQUIRE_PRIVATE_NETWORK();
    httpclient::test::TempDir dir;
    const auto port = support::held_port();
    const std::string p = std::to_string(port);
    httpclient::test::Nginx nginx(dir.path(),
                                  "server { listen 127.0.0.1:" + p +
                                      "; location = /ok { return 200 ok; } location / { return 404; } }",
                                  {port});
    const std::string closed = "http://127.0.0.1:" + std::to_string(support::held_port()) + "/";
    const std::string ok = "http://127.0.0.1:" + p + "/ok";
    const std::string missing = "http://127.0.0.1:" + p + "/missing";
    LoggedAgent agent({kAgent, "--mostrin-url", "http://127.0.0.1:9", "--service-port", std::to_string(support::held_port()),
                 "--metrics-enabled=false", "--diagnostic-probe-urls", ok + "," + missing + "," + closed + "," + ok});
    ASSERT_TRUE(agent.wait_for_log("ending diagnostic probes", 30s)) << agent.log();
    const std::string log = agent.log();
    EXPECT_EQ(count_of(log, " - starting diagnostic probes\n"), 1u);
    const std::string outcome =
        " - Diagnostic outcome: [\n"
        "  {\n    \"" + ok + "\": {\n      \"status\": \"success\"\n    }\n  },\n"
        "  {\n    \"" + missing + "\": {\n      \"status\": \"bad status code: 404\"\n    }\n  },\n"
        "  {\n    \"" + closed + "\": {\n      \"status\": \"unable to connect\"\n    }\n  }\n]\n";
    const auto at = log.find(outcome);
    ASSERT_NE(at, std::string::npos) << log;
    const auto line_start = log.rfind('\n', at) + 1;
    EXPECT_NE(log.substr(line_start, at - line_start).find(" WARN korvel_velder::diagnostics "), std::string::npos);
    EXPECT_EQ(agent.stop(), std::optional<int>(0));
}

TEST(AgentSteering, RunsTheScriptOnceIptablesAreLoadedAndAgainAsRecordsExpire) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace reached with nsenter";
    TempDir dir;
    std::ofstream(dir.path() / "dns.json")
        << R"({"a.test": {"A": ["10.0.0.1", "10.0.0.2"], "AAAA": ["fd00::1"], "ttl": 0},)"
        << R"( "b.test": {"A": ["10.0.0.3"], "ttl": 0}, "v6.test": {"AAAA": ["fd00::2"], "ttl": 600}})";
    // Records its arguments, then writes 16 MiB to standard output.
    const auto bin = dir.path() / "bin";
    std::filesystem::create_directories(bin);
    const auto calls = dir.path() / "calls.txt";
    std::ofstream(bin / "sudo") << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" << calls.string()
                                << "'\nhead -c 16777216 /dev/zero\n";
    ::chmod((bin / "sudo").c_str(), 0755);

    const auto service = support::held_port();
    LoggedAgent agent({VELDER_SOURCE_DIR "/tests/support/run_in_private_dns.sh", (dir.path() / "dns.json").string(), kAgent,
                 "--mostrin-url", "http://127.0.0.1:9", "--service-port", std::to_string(service),
                 "--metrics-enabled=false", "--log-level", "debug"},
                {{"PATH", bin.string() + ":" + std::getenv("PATH")},
                 {"KORVEL_STEERING_ALLOWED_HOSTS", "a.test,b.test,v6.test,nx.test,10.9.9.9"}});
    const std::string netns = "--net=/proc/" + std::to_string(agent.child().pid()) + "/ns/net";
    const auto post_loaded = [&] {
        return run({"nsenter", netns, "curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-X", "POST",
                    "http://127.0.0.1:" + std::to_string(service) + "/iptables/loaded"},
                   clean_environment({}));
    };
    ASSERT_TRUE(agent.wait_for_log("Waiting for iptables to be loaded.", 30s))
        << agent.log() << agent.child().stderr_text() << agent.child().stdout_text();
    ASSERT_TRUE(eventually([&] { return post_loaded().out == "200"; }, 30s, 100ms)) << agent.log();

    const auto calls_of = [&](const std::string& args) {
        std::size_t n = 0;
        for (const auto& line : lines_of(read_file(calls))) n += line == kScript + args;
        return n;
    };
    ASSERT_TRUE(eventually([&] { return calls_of("a.test 10.0.0.1 10.0.0.2") >= 1 && calls_of("b.test 10.0.0.3") >= 1; },
                           30s, 100ms))
        << agent.log();
    EXPECT_TRUE(eventually([&] { return calls_of("v6.test") == 1 && calls_of("10.9.9.9 10.9.9.9") == 1; }, 10s, 100ms))
        << read_file(calls);
    const auto rss_early = resident_kib(agent.child().pid());
    // Expired records (TTL 0, so after the 5 s floor) run the script again,
    // every time writing 16 MiB that the agent reads and drops.
    ASSERT_TRUE(eventually([&] { return calls_of("a.test 10.0.0.1 10.0.0.2") >= 3 && calls_of("b.test 10.0.0.3") >= 3; },
                           60s, 200ms))
        << agent.log();
    const auto rss_late = resident_kib(agent.child().pid());
    ASSERT_TRUE(rss_early && rss_late);
    EXPECT_LT(*rss_late - *rss_early, 32 * 1024) << *rss_early << " KiB, then " << *rss_late << " KiB";

    const std::string log = agent.log();
    EXPECT_NE(log.find(R"(iptables notification received, starting steering for: ["a.test", "b.test", "v6.test", "nx.test", "10.9.9.9"])"),
              std::string::npos);
    EXPECT_NE(log.find("[3] No records found for host 'nx.test': "), std::string::npos) << log;
    EXPECT_NE(log.find("[0] Resolved 'a.test' (refresh in ~5s):\n\t- 10.0.0.1\n\t- 10.0.0.2"), std::string::npos) << log;
    EXPECT_NE(log.find("more bytes not kept)"), std::string::npos);
    EXPECT_EQ(log.find("iptables update command failed"), std::string::npos);
    EXPECT_EQ(agent.stop(), std::optional<int>(0));
}

}  // namespace
}  // namespace velder::e2e
