#pragma once
// Prepared host doubles, fixed-answer fakes and the sample values they give.
//
//   auto host = sample_host_assessment_gathering();   // "myserver", sample ids, no interfaces
//   auto cmd = command_execution_with_output("aid=\"0c4c...\"");
//   FakeCrowdstrikeGathering no_sensor;                // fails with "oops"
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/mock_host_assessment_gathering.hpp"

namespace velder::testing {

inline constexpr std::string_view kSampleHostname = "myserver";
inline constexpr std::string_view kSampleMachineId = "9670d24e70c446efb61c1ce4e79956c3";
inline constexpr std::string_view kSampleSerialNumber = "ec2628f8-6a53-6283-9382-5231389db1a8";
inline constexpr std::string_view kSampleCrowdstrikeAgentId = "0c4c6bc7a303428b9aeabb50d3722457";
inline constexpr std::string_view kFakeHostname = "test_hostname";
inline constexpr std::string_view kFakeSerialNumber = "test_serial_number";
inline constexpr std::string_view kFakeSensorError = "oops";

// Created once, at first use; always present.
inline const std::optional<assessment::CrowdstrikeFalconAssessment>& sample_crowdstrike_assessment() {
    static const std::optional<assessment::CrowdstrikeFalconAssessment> sample =
        assessment::CrowdstrikeFalconAssessment{std::string(kSampleCrowdstrikeAgentId)};
    return sample;
}

// One expectation per operation, any number of calls, each answer a fresh copy.
inline std::unique_ptr<MockHostAssessmentGathering> sample_host_assessment_gathering() {
    auto host = std::make_unique<MockHostAssessmentGathering>();
    host->expect_get_hostname().will([] { return BoxedText(std::string(kSampleHostname)); });
    host->expect_get_machine_id().will([] { return BoxedText(std::string(kSampleMachineId)); });
    host->expect_get_system_serial_number().will([] { return BoxedText(std::string(kSampleSerialNumber)); });
    host->expect_get_sensor_assessments().will(
        [] { return OptionalSensors(assessment::SensorAssessments{sample_crowdstrike_assessment()}); });
    host->expect_get_network_interfaces().will([] { return BoxedInterfaces(std::vector<assessment::NetworkInterface>{}); });
    return host;
}

// Exit code 0, the text as standard output, empty standard error.
inline std::unique_ptr<MockCommandExecution> command_execution_with_output(std::string_view text) {
    auto command = std::make_unique<MockCommandExecution>();
    command->expect_execute().will([copy = std::string(text)] {
        return CommandResult(assessment::ProcessOutput{0, copy, std::string()});
    });
    return command;
}

// An I/O error of kind Other with the text as its message. The text is
// copied: a temporary passed here would not outlive the double.
inline std::unique_ptr<MockCommandExecution> command_execution_with_error(std::string_view text) {
    auto command = std::make_unique<MockCommandExecution>();
    command->expect_execute().will([copy = std::string(text)] {
        return CommandResult(tl::unexpected(assessment::IoError{assessment::IoError::Kind::Other, copy}));
    });
    return command;
}

class FakeHostnameGathering final : public assessment::HostnameGathering {
public:
    boost::asio::awaitable<BoxedText> get() override { co_return std::string(kFakeHostname); }
};

class FakeSerialNumberGathering final : public assessment::SerialNumberGathering {
public:
    boost::asio::awaitable<BoxedText> get() override { co_return std::string(kFakeSerialNumber); }
};

class FakeCrowdstrikeGathering final : public assessment::CrowdstrikeGathering {
public:
    FakeCrowdstrikeGathering() = default;
    explicit FakeCrowdstrikeGathering(std::optional<std::string> agent_id) : agent_id_(std::move(agent_id)) {}
    boost::asio::awaitable<BoxedText> get() override {
        if (agent_id_) co_return *agent_id_;
        co_return assessment::boxed(std::string(kFakeSensorError));
    }

private:
    std::optional<std::string> agent_id_;
};

class FakeNetworkInterfacesGathering final : public assessment::NetworkInterfacesGathering {
public:
    boost::asio::awaitable<BoxedInterfaces> get() override { co_return std::vector<assessment::NetworkInterface>{}; }
};

}  // namespace velder::testing
