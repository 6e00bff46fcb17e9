#pragma once
// The double of the token fetcher seam.
#include <tl/expected.hpp>

#include "controlplane/token_fetcher.hpp"
#include "testing/mock.hpp"

namespace velder::testing {

using FetchTokenResult = tl::expected<controlplane::ValidatedToken, controlplane::TokenError>;

class MockTokenFetching final : public controlplane::TokenFetching {
    VELDER_MOCK(MockTokenFetching)
    VELDER_MOCK_CONST_ASYNC(fetch_token, (), FetchTokenResult)
};

}  // namespace velder::testing
