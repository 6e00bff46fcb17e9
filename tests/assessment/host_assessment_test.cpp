#include "assessment/host_gathering.hpp"

#include <gtest/gtest.h>

#include <string>

#include "assessment/assessment_test_support.hpp"
#include "assessment/records.hpp"
#include "json/json.hpp"
#include "logging/capture.hpp"
#include "platform/network_adapters.hpp"
#include "support/temp_dir.hpp"
#include "testing/host_assessment_samples.hpp"

namespace velder::assessment {
namespace {

using namespace std::chrono_literals;
using testing::BoxedInterfaces;
using testing::BoxedText;

class HostAssessmentTest : public ::testing::Test {
protected:
    HostAssessment host(HostAssessmentGathering& g, bool process, std::optional<net::SocketAddress> client) {
        return test::run(rt, get_host_assessment(g, cache, process, client));
    }
    runtime::Runtime rt{{.worker_threads = 2}};
    test::ManualClocks clocks;
    AssessmentCache cache = new_assessment_cache(clocks.wall_clock());
};

TEST_F(HostAssessmentTest, EveryReadFailingStillGivesACachedRecord) {
    testing::MockHostAssessmentGathering g;
    g.expect_get_hostname().once().returns(BoxedText(boxed("no name")));
    g.expect_get_machine_id().once().returns(BoxedText(boxed("no id")));
    g.expect_get_system_serial_number().once().returns(BoxedText(boxed("no serial")));
    g.expect_get_sensor_assessments().once().returns(testing::OptionalSensors());
    g.expect_get_network_interfaces().once().returns(BoxedInterfaces(boxed("task failed")));
    logging::CapturedLines log(logging::Level::info);
    auto first = host(g, false, std::nullopt);
    EXPECT_EQ(json::to_text(first), R"({"hostname":"","machineId":""})");
    EXPECT_TRUE(log.has_message("failed to read hostname, no name"));
    EXPECT_TRUE(log.has_message("failed to read machine-id, no id"));
    EXPECT_TRUE(log.has_message("Failed to read network interfaces, task failed"));
    clocks.advance(3599s);
    EXPECT_EQ(host(g, false, std::nullopt), first);  // from the cache: no further reads
    g.checkpoint();
}

TEST_F(HostAssessmentTest, ProcessStepRunsOnEveryCallAndIsNeverStored) {
    auto g = testing::sample_host_assessment_gathering();
    const net::SocketAddress client{net::Ipv4Address{10, 0, 0, 5}, 50123};
    logging::CapturedLines log(logging::Level::info);
    auto first = host(*g, true, client);
    auto second = host(*g, true, client);
    EXPECT_FALSE(second.process);
    EXPECT_EQ(first, second);
    int lines = 0;
    for (const auto& m : log.messages()) lines += m == "Getting process assessment for 10.0.0.5:50123";
    EXPECT_EQ(lines, 2);
    EXPECT_TRUE(log.has_message(kProcessUnsupported));
    EXPECT_EQ(json::to_text(first),
              R"({"hostname":"myserver","machineId":"9670d24e70c446efb61c1ce4e79956c3",)"
              R"("systemSerialNumber":"ec2628f8-6a53-6283-9382-5231389db1a8",)"
              R"("sensors":{"crowdStrike":{"agentId":"0c4c6bc7a303428b9aeabb50d3722457"}},"networkInterfaces":[]})");
}

TEST(FalconAgentId, TheHexQuotedAfterAid) {
    struct Case {
        std::string output;
        std::optional<std::string> id;
    };
    const Case cases[] = {
        {"aid=\"0C4C6BC7A303428B9AEABB50D3722457\".\n", "0c4c6bc7a303428b9aeabb50d3722457"},
        {"aid=\"01abff\"", "01abff"},
        {"aid is not set.\n", std::nullopt},
        {"aid=\"xyz\"", std::nullopt},
        {"aid=\"\"", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto id = parse_falcon_agent_id(c.output);
        if (c.id) {
            EXPECT_EQ(id.value(), *c.id) << c.output;
        } else {
            EXPECT_EQ(id.error().text, kSensorParseFailure) << c.output;
        }
    }
}

TEST(FalconSensor, RunsTheCliThroughCommandExecution) {
    runtime::Runtime rt({.worker_threads = 1});
    std::shared_ptr<CommandExecution> ok(testing::command_execution_with_output("aid=\"ABCD\".\n"));
    FalconCrowdstrikeGathering present(ok);
    logging::CapturedLines log(logging::Level::info);
    auto found = test::run(rt, sensor_assessments(present));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->crowdstrike->agent_id, "abcd");
    EXPECT_TRUE(log.has_message("Retrieved CrowdStrike Falcon agent information."));

    std::shared_ptr<CommandExecution> missing(testing::command_execution_with_error("no such file"));
    FalconCrowdstrikeGathering absent(missing);
    EXPECT_FALSE(test::run(rt, sensor_assessments(absent)));
    EXPECT_TRUE(log.has_message("Unable to retrieve CrowdStrike Falcon agent information: no such file"));
}

TEST(ChildCommand, NoShellStdinClosedAndAKillAfterTheLimit) {
    runtime::Runtime rt({.worker_threads = 1});
    ChildCommandExecution echo(platform::ChildCommand{"/bin/sh", {"-c", "cat; echo \"$0\" >&2", "x;y"}, 5000ms, 4});
    auto out = test::run(rt, echo.execute());
    ASSERT_TRUE(out);
    EXPECT_EQ(out->exit_code, 0u);
    EXPECT_EQ(out->standard_output, "");
    EXPECT_EQ(out->standard_error, "x;y\n");
    ChildCommandExecution missing(platform::ChildCommand{"/nonexistent/falconctl", {}, 5000ms, 1024});
    auto none = test::run(rt, missing.execute());
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().kind, IoError::Kind::NotFound);
    ChildCommandExecution sleeper(platform::ChildCommand{"/bin/sleep", {"60"}, 100ms, 1024});
    auto killed = test::run(rt, sleeper.execute());
    ASSERT_FALSE(killed);
    EXPECT_EQ(killed.error().kind, IoError::Kind::TimedOut);
}

TEST(NetworkInterfaces, LoopbackLeftOutAndMacWrittenInHex) {
    platform::NetworkAdapter lo{"lo", true, std::array<std::uint8_t, 6>{}, {{127, 0, 0, 1}}, {}};
    platform::NetworkAdapter eth{"eth0", false, std::array<std::uint8_t, 6>{0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f},
                                 {{10, 0, 0, 1}, {10, 0, 0, 2}},
                                 {{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}};
    platform::NetworkAdapter down{"tun0", false, std::nullopt, {}, {}};
    auto nics = network_interfaces_from({lo, eth, down});
    ASSERT_EQ(nics.size(), 2u);
    EXPECT_EQ(json::to_text(nics[0]),
              R"({"name":"eth0","macAddress":"0a:1b:2c:3d:4e:5f","ipv4Addresses":["10.0.0.1","10.0.0.2"],)"
              R"("ipv6Addresses":["fe80::1"]})");
    EXPECT_EQ(json::to_text(nics[1]), R"({"name":"tun0","macAddress":null,"ipv4Addresses":[],"ipv6Addresses":[]})");
    // This host's own loopback is flagged and so never listed.
    auto adapters = platform::list_network_adapters();
    ASSERT_TRUE(adapters);
    for (const auto& a : *adapters) {
        if (a.name == "lo") EXPECT_TRUE(a.loopback);
    }
}

// Host facts are bytes: a machine id or an interface name that is not UTF-8
// reaches the host record (and every control-plane request that carries
// it) as text with U+FFFD in place of each ill-formed part.
TEST(HostFacts, BytesThatAreNotUtf8BecomeReplacementCharacters) {
    const std::string r = "\xEF\xBF\xBD";
    support::TempDir dir;
    const auto id_file = dir.write("machine-id", "\xFF\xFEid-\xC3\xA9\xE2\x82\n");
    ComposedHostAssessmentGathering gathering(nullptr, nullptr, nullptr, nullptr, {id_file});
    runtime::Runtime rt{{.worker_threads = 1}};
    const auto id = test::run(rt, gathering.get_machine_id());
    ASSERT_TRUE(id) << id.error().text;
    EXPECT_EQ(*id, r + r + "id-\xC3\xA9" + r);

    platform::NetworkAdapter odd{"eth\xFF" "0", false, std::nullopt, {}, {}};
    const auto nics = network_interfaces_from({odd});
    ASSERT_EQ(nics.size(), 1u);
    EXPECT_EQ(nics[0].name, "eth" + r + "0");
    EXPECT_TRUE(json::parse(json::to_text(nics[0])));
}

}  // namespace
}  // namespace velder::assessment
