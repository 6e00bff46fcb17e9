#pragma once
// The double of the registration task's command-queue starter.
#include <memory>
#include <string>
#include <string_view>

#include "controlplane/command_queue_starting.hpp"
#include "testing/mock.hpp"

namespace velder::testing {

// Neither handle has a debug form: a call prints them as "?".
template <>
struct DebugForm<controlplane::ControlPlaneClient> {
    static std::string print(const controlplane::ControlPlaneClient&) { return "?"; }
};
template <>
struct DebugForm<controlplane::TokenProvider> {
    static std::string print(const controlplane::TokenProvider&) { return "?"; }
};

using ControlPlaneClientHandle = std::shared_ptr<controlplane::ControlPlaneClient>;
using TokenProviderHandle = std::shared_ptr<const controlplane::TokenProvider>;

class MockCommandQueueStarting final : public controlplane::CommandQueueStarting {
    VELDER_MOCK(MockCommandQueueStarting)
    VELDER_MOCK_ASYNC(start_command_queue, (std::string_view, ControlPlaneClientHandle, TokenProviderHandle), void)
};

}  // namespace velder::testing
