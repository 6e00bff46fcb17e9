// The built agent against the fake control plane: token, registration, the
// command stream and its watchdog, and the control plane's hosts going down
// and coming back. The agent runs in a private mount namespace whose
// /etc/hosts points the tenant's host names at the fake on loopback.
#include <chrono>
#include <csignal>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "agent_against_fake.hpp"
#include "korvel/zarv_commander.pb.h"
#include "support/eventually.hpp"
#include "support/reserved_port.hpp"
#include "support/fake_control_plane/fake_control_plane.hpp"

namespace velder::e2e {
namespace {

using namespace std::chrono_literals;
using fakecp::FakeControlPlane;
using fakecp::FakeControlPlaneOptions;
using fakecp::Rpc;
using support::eventually;

constexpr const char* kRegistrationRetry = "Registration failed. Will attempt to register again.";

// Token, registration, the command stream ("Healthy"), a prompt answered with
// a GetConfiguration call, an unknown prompt, then 65 s of silence: the agent
// gives the stream up and opens a new one.
TEST(AgentControlPlane, RegistersAnswersPromptsAndReopensASilentStream) {
    VELDER_E2E_REQUIRE_PRIVATE_NETWORK();
    FakeControlPlane fake;
    std::string why;
    if (!private_hosts_available(fake, why)) GTEST_SKIP() << "no private mount namespace here: " << why;
    AgentAgainstFake agent(fake);

    ASSERT_TRUE(agent.wait_for_health("Healthy", 60s)) << agent.health() << "\n" << agent.log() << agent.stderr_text();
    auto stream = fake.commander().next_stream(10s);
    ASSERT_NE(stream, nullptr);

    // The token was validated against the issuer's key set, then carried to
    // registration and to the command service.
    EXPECT_FALSE(fake.https().requests("POST", fakecp::kTokenPath).empty());
    EXPECT_FALSE(fake.https().requests("GET", fakecp::kJwksPath).empty());
    const auto registrations = fake.https().requests("POST", fakecp::kRegistrationPath);
    ASSERT_EQ(registrations.size(), 1u);
    EXPECT_EQ(registrations[0].server_name, fake.api_host());
    const auto& opened = stream->call();
    ASSERT_TRUE(opened.bearer_token().has_value());
    EXPECT_EQ(registrations[0].header("authorization"), "Bearer " + *opened.bearer_token());
    EXPECT_EQ(opened.authority, fake.ec_host() + ":" + std::to_string(fake.port()));

    // GetCommands carries {"agent_assessment":"<the assessment JSON>"}.
    const std::string request_text = opened.request_as<korvel::CommandRequest>().agent_assessment();
    const auto wrapper = boost::json::parse(request_text).as_object();
    ASSERT_EQ(wrapper.size(), 1u) << request_text;
    const auto assessment = boost::json::parse(wrapper.at("agent_assessment").as_string()).as_object();
    EXPECT_EQ(assessment.size(), 12u) << request_text;

    // A GET_CONFIGURATION prompt: one GetConfiguration call with the same text.
    ASSERT_TRUE(stream->push(command(korvel::GET_CONFIGURATION)));
    ASSERT_TRUE(fake.commander().wait_for_calls(Rpc::GetConfiguration, 1, 10s));
    const auto configuration = fake.commander().calls(Rpc::GetConfiguration)[0];
    EXPECT_EQ(configuration.request_as<korvel::ConfigurationRequest>().agent_assessment(), request_text);
    EXPECT_EQ(configuration.bearer_token(), opened.bearer_token());
    EXPECT_TRUE(configuration.timeout.has_value());
    EXPECT_TRUE(agent.wait_for_log("Successfully retrieved configuration: ", 1, 10s)) << agent.log();

    // An unknown prompt is logged and changes nothing.
    ASSERT_TRUE(stream->push(command(7)));
    EXPECT_TRUE(agent.wait_for_log("Unknown command=", 1, 10s)) << agent.log();
    EXPECT_EQ(fake.commander().calls(Rpc::GetConfiguration).size(), 1u);

    // Silence: the stream is dropped after 65 s without a prompt and a new one opens.
    const auto silent_since = std::chrono::steady_clock::now();
    auto reopened = fake.commander().next_stream(100s);
    ASSERT_NE(reopened, nullptr) << agent.log();
    EXPECT_GE(std::chrono::steady_clock::now() - silent_since, 60s);
    EXPECT_TRUE(stream->wait_until_over(10s));
    EXPECT_EQ(count_of(agent.log(), "Command queue exited: "), 1u) << agent.log();
    EXPECT_TRUE(agent.wait_for_health("Healthy", 20s)) << agent.log();
    EXPECT_EQ(fake.https().requests("POST", fakecp::kRegistrationPath).size(), 1u);

    EXPECT_EQ(agent.stop(), std::optional<int>(0)) << agent.stderr_text();
    EXPECT_EQ(agent.stderr_text(), "");
}

// The agent starts while the token endpoint and the registration host are
// down, registers once they are back (through one refused registration),
// and reconnects after the command host went down and came back.
TEST(AgentControlPlane, SurvivesItsHostsGoingDownAndComingBack) {
    VELDER_E2E_REQUIRE_PRIVATE_NETWORK();
    FakeControlPlaneOptions options;
    options.start = false;
    FakeControlPlane fake(options);
    std::string why;
    if (!private_hosts_available(fake, why)) GTEST_SKIP() << "no private mount namespace here: " << why;
    fake.commander().start();
    AgentAgainstFake agent(fake);

    // Token endpoint and registration host down: registration keeps retrying.
    ASSERT_TRUE(agent.wait_for_log(kRegistrationRetry, 2, 30s)) << agent.log();
    EXPECT_TRUE(agent.wait_for_health("Unregistered", 30s)) << agent.health() << "\n" << agent.log();
    EXPECT_EQ(fake.commander().calls().size(), 0u);

    // Back, with one refused registration first.
    fake.https().script("POST", fakecp::kRegistrationPath, fakecp::HttpReply::with_status(503));
    fake.https().start();
    ASSERT_TRUE(agent.wait_for_health("Healthy", 60s)) << agent.health() << "\n" << agent.log();
    EXPECT_EQ(fake.https().requests("POST", fakecp::kRegistrationPath).size(), 2u);
    ASSERT_NE(fake.commander().next_stream(10s), nullptr);

    // The command host goes down: the stream ends and reconnects fail.
    fake.commander().stop();
    ASSERT_TRUE(agent.wait_for_health("Disconnected", 30s)) << agent.log();
    ASSERT_TRUE(agent.wait_for_log("Failed to connect to " + fake.ec_url(), 1, 30s)) << agent.log();

    // Back on the same port: a new stream opens and prompts are answered.
    fake.commander().start();
    auto stream = fake.commander().next_stream(60s);
    ASSERT_NE(stream, nullptr) << agent.log();
    ASSERT_TRUE(agent.wait_for_health("Healthy", 20s)) << agent.log();
    ASSERT_TRUE(stream->push(command(korvel::GET_CONFIGURATION)));
    EXPECT_TRUE(fake.commander().wait_for_calls(Rpc::GetConfiguration, 1, 10s)) << agent.log();
    EXPECT_EQ(fake.https().requests("POST", fakecp::kRegistrationPath).size(), 2u);

    EXPECT_EQ(agent.stop(), std::optional<int>(0)) << agent.stderr_text();
    EXPECT_EQ(agent.stderr_text(), "");
}

}  // namespace
}  // namespace velder::e2e
