#pragma once
// The double of the token store seam. Stored tokens print with their token
// text redacted.
#include <optional>

#include "controlplane/token_store.hpp"
#include "testing/mock.hpp"

namespace velder::testing {

class MockTokenStoring final : public controlplane::TokenStoring {
    VELDER_MOCK(MockTokenStoring)
    VELDER_MOCK_ASYNC(token, (), std::optional<controlplane::StoredToken>)
    VELDER_MOCK_ASYNC(set_token, (std::optional<controlplane::StoredToken>), void)
};

}  // namespace velder::testing
