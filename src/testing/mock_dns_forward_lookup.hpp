#pragma once
// The double of the host lookup seam.
#include <string>

#include "proxy/resolution/server_dns_forward_lookup.hpp"
#include "testing/mock.hpp"

namespace velder::testing {

class MockDnsForwardLookup final : public proxy::DnsForwardLookup {
    VELDER_MOCK(MockDnsForwardLookup)
    VELDER_MOCK_ASYNC(resolve, (std::string), proxy::ResolveResult)
};

}  // namespace velder::testing
