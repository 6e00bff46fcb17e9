#pragma once
// The doubles of the host assessment seams. Every operation is pending and
// answered at its first poll.
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "assessment/seams.hpp"
#include "testing/mock.hpp"

namespace velder::testing {

using BoxedText = assessment::Boxed<std::string>;
using BoxedInterfaces = assessment::Boxed<std::vector<assessment::NetworkInterface>>;
using OptionalSensors = std::optional<assessment::SensorAssessments>;
using CommandResult = tl::expected<assessment::ProcessOutput, assessment::IoError>;

class MockHostAssessmentGathering final : public assessment::HostAssessmentGathering {
    VELDER_MOCK(MockHostAssessmentGathering)
    VELDER_MOCK_ASYNC(get_hostname, (), BoxedText)
    VELDER_MOCK_ASYNC(get_machine_id, (), BoxedText)
    VELDER_MOCK_ASYNC(get_system_serial_number, (), BoxedText)
    VELDER_MOCK_ASYNC(get_sensor_assessments, (), OptionalSensors)
    VELDER_MOCK_ASYNC(get_network_interfaces, (), BoxedInterfaces)
};

class MockCommandExecution final : public assessment::CommandExecution {
    VELDER_MOCK(MockCommandExecution)
    VELDER_MOCK_ASYNC(execute, (), CommandResult)
};

class MockHostnameGathering final : public assessment::HostnameGathering {
    VELDER_MOCK(MockHostnameGathering)
    VELDER_MOCK_ASYNC(get, (), BoxedText)
};

class MockSerialNumberGathering final : public assessment::SerialNumberGathering {
    VELDER_MOCK(MockSerialNumberGathering)
    VELDER_MOCK_ASYNC(get, (), BoxedText)
};

class MockCrowdstrikeGathering final : public assessment::CrowdstrikeGathering {
    VELDER_MOCK(MockCrowdstrikeGathering)
    VELDER_MOCK_ASYNC(get, (), BoxedText)
};

class MockNetworkInterfacesGathering final : public assessment::NetworkInterfacesGathering {
    VELDER_MOCK(MockNetworkInterfacesGathering)
    VELDER_MOCK_ASYNC(get, (), BoxedInterfaces)
};

}  // namespace velder::testing
