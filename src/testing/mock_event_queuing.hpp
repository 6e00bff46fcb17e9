#pragma once
// The double of the event queue seam.
#include <string>
#include <vector>

#include "proxy/events/event_queuing.hpp"
#include "testing/mock.hpp"

namespace velder::testing {

class MockEventQueuing final : public proxy::EventQueuing {
    VELDER_MOCK(MockEventQueuing)
    VELDER_MOCK_ASYNC(queue_events, (std::vector<std::string>), void)
    VELDER_MOCK_ASYNC(queue_event, (std::string), void)
};

}  // namespace velder::testing
