#pragma once
// The double of steering's DNS look-up.
#include <string>

#include "app/host_resolver.hpp"
#include "testing/mock.hpp"

namespace velder::testing {

class MockHostResolver final : public app::HostResolver {
    VELDER_MOCK(MockHostResolver)
    VELDER_MOCK_ASYNC(lookup, (std::string), tl::expected<app::HostAnswer, app::ResolveError>)
};

}  // namespace velder::testing
