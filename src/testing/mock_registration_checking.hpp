#pragma once
// The double of the registration check.
#include "controlplane/registration_state.hpp"
#include "testing/mock.hpp"

namespace velder::testing {

class MockRegistrationChecking final : public controlplane::RegistrationChecking {
    VELDER_MOCK(MockRegistrationChecking)
    VELDER_MOCK_ASYNC(velder_is_registered, (), bool)
};

}  // namespace velder::testing
