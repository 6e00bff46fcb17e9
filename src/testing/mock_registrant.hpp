#pragma once
// The double of the registration attempt.
#include <chrono>
#include <string>

#include <tl/expected.hpp>

#include "controlplane/registrant.hpp"
#include "testing/mock.hpp"

namespace velder::testing {

using RegistrationAttemptResult = tl::expected<void, std::string>;

class MockRegistrant final : public controlplane::Registrant {
    VELDER_MOCK(MockRegistrant)
    VELDER_MOCK_ASYNC(register_velder, (std::string, controlplane::StoredToken, std::chrono::milliseconds),
                      RegistrationAttemptResult)
};

}  // namespace velder::testing
