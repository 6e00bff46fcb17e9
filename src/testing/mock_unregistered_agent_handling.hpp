#pragma once
// The double of the unregistered-agent delay seam.
#include "proxy/resolution/unregistered_agent_delay.hpp"
#include "testing/mock.hpp"

namespace velder::testing {

class MockUnregisteredAgentHandling final : public proxy::UnregisteredAgentHandling {
    VELDER_MOCK(MockUnregisteredAgentHandling)
    VELDER_MOCK_ASYNC(delay_if_unregistered, (), void)
};

}  // namespace velder::testing
