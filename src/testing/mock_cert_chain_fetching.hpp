#pragma once
// The double of the certificate chain exchange with the control plane.
#include <string>

#include "directive/directive_request.hpp"
#include "proxy/tls/cert_chain_fetching.hpp"
#include "testing/mock.hpp"

namespace velder::testing {

// The record form: DirectiveRequest { connection_info: ConnectionInfo { .. }, version: "1.0.0" }.
template <>
struct DebugForm<directive::DirectiveRequest> {
    static std::string print(const directive::DirectiveRequest& request) { return directive::debug_text(request); }
};

class MockCertChainFetching final : public proxy::CertChainFetching {
    VELDER_MOCK(MockCertChainFetching)
    VELDER_MOCK_ASYNC(fetch_cert_chain_from_backend, (std::string, directive::DirectiveRequest), proxy::CertChainResult)
};

}  // namespace velder::testing
