#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "assessment/assessment_test_support.hpp"
#include "testing/block_on.hpp"
#include "testing/host_assessment_samples.hpp"
#include "testing/mock_cloud_assessment_gathering.hpp"

namespace velder::testing {
namespace {

std::string abort_text(const std::function<void()>& f) {
    try {
        f();
    } catch (const MockAbort& e) {
        return e.what();
    }
    return "<no abort>";
}

TEST(AssessmentDoubles, CallTextsOfEveryOperation) {
    MockAwsAssessmentGathering aws;
    MockAzureAssessmentGathering azure;
    MockKerberosAssessmentGathering kerberos;
    MockDomainGathering domain;
    MockHostAssessmentGathering host;
    MockCommandExecution command;
    MockHostnameGathering hostname;
    MockSerialNumberGathering serial;
    MockCrowdstrikeGathering crowdstrike;
    MockNetworkInterfacesGathering interfaces;
    const std::pair<std::function<void()>, std::string> cases[] = {
        // Answered at the call: no pending result is ever made.
        {[&] { (void)aws.fetch_aws_ec2_metadata(); }, "MockAwsAssessmentGathering::fetch_aws_ec2_metadata()"},
        {[&] { (void)aws.fetch_aws_ecs_metadata("abc"); }, "MockAwsAssessmentGathering::fetch_aws_ecs_metadata(\"abc\")"},
        {[&] { (void)azure.fetch_azure_metadata(); }, "MockAzureAssessmentGathering::fetch_azure_metadata()"},
        // Answered at the first poll.
        {[&] { (void)block_on(kerberos.get()); }, "MockKerberosAssessmentGathering::get()"},
        {[&] { (void)block_on(domain.get()); }, "MockDomainGathering::get()"},
        {[&] { (void)block_on(host.get_hostname()); }, "MockHostAssessmentGathering::get_hostname()"},
        {[&] { (void)block_on(host.get_machine_id()); }, "MockHostAssessmentGathering::get_machine_id()"},
        {[&] { (void)block_on(host.get_system_serial_number()); }, "MockHostAssessmentGathering::get_system_serial_number()"},
        {[&] { (void)block_on(host.get_sensor_assessments()); }, "MockHostAssessmentGathering::get_sensor_assessments()"},
        {[&] { (void)block_on(host.get_network_interfaces()); }, "MockHostAssessmentGathering::get_network_interfaces()"},
        {[&] { (void)block_on(command.execute()); }, "MockCommandExecution::execute()"},
        {[&] { (void)block_on(hostname.get()); }, "MockHostnameGathering::get()"},
        {[&] { (void)block_on(serial.get()); }, "MockSerialNumberGathering::get()"},
        {[&] { (void)block_on(crowdstrike.get()); }, "MockCrowdstrikeGathering::get()"},
        {[&] { (void)block_on(interfaces.get()); }, "MockNetworkInterfacesGathering::get()"},
    };
    for (const auto& [call, text] : cases) EXPECT_EQ(abort_text(call), text + ": No matching expectation found");
    // A pending result never polled leaves no trace.
    { auto pending = interfaces.get(); }
    interfaces.checkpoint();
}

TEST(AssessmentDoubles, PendingResultOperationsCountAtTheCall) {
    DropFailureCapture capture;  // the over-called expectation fails again when dropped
    MockAwsAssessmentGathering aws;
    aws.expect_fetch_aws_ecs_metadata().once().will(
        [](std::string_view) { return ready(assessment::Boxed<assessment::AwsEcsMetadata>(assessment::AwsEcsMetadata{})); });
    auto unpolled = aws.fetch_aws_ecs_metadata("a");
    EXPECT_NE(abort_text([&] { (void)aws.fetch_aws_ecs_metadata("a"); }).find("called 2 times"), std::string::npos);
}

TEST(AssessmentDoubles, SecurityContextIsUsedUpByItsCall) {
    const std::uint8_t bytes[] = {1, 2, 3};
    auto ok = std::make_unique<MockSecurityContext>();
    ok->expect_complete_context().returns(assessment::Boxed<void>());
    EXPECT_TRUE(assessment::complete_context(std::move(ok), bytes));
    auto missing = std::make_unique<MockSecurityContext>();
    EXPECT_EQ(abort_text([&] { (void)missing->complete_context(bytes); }),
              "MockSecurityContext::complete_context([1, 2, 3]): No matching expectation found");
    auto two = std::make_unique<MockSecurityContext>();
    two->expect_complete_context().returns(assessment::Boxed<void>());
    two->expect_complete_context().at_least(1).returns(assessment::Boxed<void>());
    EXPECT_NE(abort_text([&] { (void)two->complete_context(bytes); }).find("fewer than expected 1"), std::string::npos);
}

TEST(AssessmentDoubles, PreparedDoublesAndFakes) {
    auto host = sample_host_assessment_gathering();
    host->checkpoint();  // passes before any call, and empties the lists
    EXPECT_EQ(abort_text([&] { (void)block_on(host->get_hostname()); }),
              "MockHostAssessmentGathering::get_hostname(): No matching expectation found");
    auto a = sample_host_assessment_gathering();
    auto b = sample_host_assessment_gathering();
    auto first = block_on(a->get_sensor_assessments());
    first->crowdstrike->agent_id = "changed";
    EXPECT_EQ(block_on(b->get_sensor_assessments())->crowdstrike->agent_id, kSampleCrowdstrikeAgentId);
    EXPECT_EQ(block_on(a->get_hostname()).value(), "myserver");
    EXPECT_EQ(block_on(a->get_hostname()).value(), "myserver");
    EXPECT_TRUE(block_on(a->get_network_interfaces())->empty());

    auto empty = command_execution_with_output("");
    auto out = block_on(empty->execute());
    EXPECT_EQ(*out, (assessment::ProcessOutput{0, "", ""}));
    std::unique_ptr<MockCommandExecution> failing;
    {
        std::string temporary = "gone";
        failing = command_execution_with_error(temporary);
    }
    for (int i = 0; i < 2; ++i) {
        auto err = block_on(failing->execute());
        EXPECT_EQ(err.error(), (assessment::IoError{assessment::IoError::Kind::Other, "gone"}));
    }

    EXPECT_EQ(block_on(FakeHostnameGathering().get()).value(), "test_hostname");
    EXPECT_EQ(block_on(FakeSerialNumberGathering().get()).value(), "test_serial_number");
    EXPECT_EQ(block_on(FakeCrowdstrikeGathering().get()).error().text, "oops");
    EXPECT_EQ(block_on(FakeCrowdstrikeGathering(std::string("id")).get()).value(), "id");
    EXPECT_TRUE(block_on(FakeNetworkInterfacesGathering().get())->empty());
}

TEST(AssessmentDoubles, ArgumentPredicatesOnANoArgumentOperationPrintNothing) {
    MockHostAssessmentGathering host;
    host.expect_get_sensor_assessments().with().never();
    EXPECT_EQ(abort_text([&] { (void)block_on(host.get_sensor_assessments()); }),
              "MockHostAssessmentGathering::get_sensor_assessments: Expectation() should not have been called");
    EXPECT_NE(abort_text([&] { host.checkpoint(); }).find("more than expected 0"), std::string::npos);
}

}  // namespace
}  // namespace velder::testing
