#pragma once
// The double of the unregistered-agent operations seam.
#include "proxy/resolution/unregistered_agent_delay.hpp"
#include "testing/mock.hpp"

namespace velder::testing {

class MockUnregisteredAgentOperations final : public proxy::UnregisteredAgentOperations {
    VELDER_MOCK(MockUnregisteredAgentOperations)
    VELDER_MOCK_ASYNC(is_registered, (), bool)
    VELDER_MOCK_ASYNC(delay, (), void)
    VELDER_MOCK_METHOD(is_within_delay_window, (), bool)
};

}  // namespace velder::testing
