#pragma once
// The double of the command layer seam.
#include <cstdint>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "controlplane/control_plane_client.hpp"
#include "testing/mock.hpp"

namespace velder::testing {

using CredentialsOutcome = tl::expected<controlplane::CredentialsResult, controlplane::CommandsError>;
using CertificateOutcome = tl::expected<std::string, controlplane::CommandsError>;
using DirectiveOutcome = tl::expected<controlplane::DirectiveResult, controlplane::CommandsError>;
using ReportEventsOutcome = tl::expected<void, controlplane::CommandsError>;

class MockControlPlaneClient final : public controlplane::ControlPlaneClient {
    VELDER_MOCK(MockControlPlaneClient)
    VELDER_MOCK_ASYNC(get_commands, (std::string, std::uint64_t), controlplane::CommandsError)
    VELDER_MOCK_ASYNC(get_credentials,
                      (std::string, std::string, std::string, std::string, std::vector<std::string>,
                       controlplane::CollectedDataList),
                      CredentialsOutcome)
    VELDER_MOCK_ASYNC(get_certificate, (std::string, std::string, std::string, std::string), CertificateOutcome)
    VELDER_MOCK_ASYNC(get_directive, (std::string, std::string, std::string), DirectiveOutcome)
    VELDER_MOCK_ASYNC(report_events, (std::vector<std::string>), ReportEventsOutcome)
};

}  // namespace velder::testing
