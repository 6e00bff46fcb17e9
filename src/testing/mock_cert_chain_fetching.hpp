#pragma once
// The double of the certificate chain exchange with the control plane.
#include <string>

#include "proxy/tls/cert_chain_fetching.hpp"
#include "testing/mock.hpp"

namespace velder::testing {

class MockCertChainFetching final : public proxy::CertChainFetching {
    VELDER_MOCK(MockCertChainFetching)
    VELDER_MOCK_ASYNC(fetch_cert_chain_from_backend, (std::string, directive::DirectiveRequest), proxy::CertChainResult)
};

}  // namespace velder::testing
