#pragma once
// The double of the command layer seam, and the shared handle through which
// it stands wherever the production client's handle is taken.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "controlplane/control_plane_client.hpp"
#include "json/json.hpp"
#include "testing/mock.hpp"

namespace velder::testing {

// The collected data print as None, or as Some([..]) with each record's
// debug form (values redacted).
template <>
struct DebugForm<controlplane::CollectedDataList> {
    static std::string print(const controlplane::CollectedDataList& data) {
        if (!data) return "None";
        std::string out = "Some([";
        bool first = true;
        for (const auto& item : *data) {
            if (!first) out += ", ";
            first = false;
            out += json::debug_text(item);
        }
        return out + "])";
    }
};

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
    VELDER_MOCK_ASYNC(report_events, (const std::vector<std::string>&), ReportEventsOutcome)
};

// The handle kind through which production code holds its client, owning a
// new double without expectations: every call through it ends with the
// no-match abort.
inline std::shared_ptr<controlplane::ControlPlaneClient> boxed_mock_control_plane_client() {
    return std::make_shared<MockControlPlaneClient>();
}

// The same handle owning `mock` with the expectations already set on it.
// The double is destroyed, and its drop-time checks run, when the last
// copy of the handle goes.
inline std::shared_ptr<controlplane::ControlPlaneClient> boxed_mock_control_plane_client(
    std::unique_ptr<MockControlPlaneClient> mock) {
    return std::shared_ptr<controlplane::ControlPlaneClient>(std::move(mock));
}

}  // namespace velder::testing
