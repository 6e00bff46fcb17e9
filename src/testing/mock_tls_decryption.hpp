#pragma once
// The double of the tunnel's TLS server seam.
#include <memory>
#include <vector>

#include "proxy/tls/tls_decryption.hpp"
#include "testing/mock.hpp"

namespace velder::testing {

using CertChainDer = std::vector<proxy::DerBytes>;
using SharedPkcs8Key = std::shared_ptr<const proxy::Pkcs8Key>;

class MockTlsDecryption final : public proxy::TlsDecryption {
    VELDER_MOCK(MockTlsDecryption)
    VELDER_MOCK_ASYNC(try_decrypt_stream, (net::BoxedStream, CertChainDer, SharedPkcs8Key), proxy::DecryptResult)
};

}  // namespace velder::testing
