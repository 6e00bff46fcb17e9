#include "proxy/tls/cert_test_signer.hpp"

#include <stdexcept>

#include "proxy/tls/cert_pem.hpp"
#include "proxy/tls/cert_signing_request.hpp"
#include "support/fake_control_plane/test_pki.hpp"

namespace velder::proxy::test {

struct CsrSigningCa::Impl {
    fakecp::TestCa ca{"Tunnel Test CA"};
};

CsrSigningCa::CsrSigningCa() : impl_(std::make_unique<Impl>()) {}

CsrSigningCa::~CsrSigningCa() = default;

const std::string& CsrSigningCa::ca_pem() const { return impl_->ca.certificate_pem(); }

DerBytes CsrSigningCa::ca_der() const { return parse_pem_certificates(ca_pem()).value().at(0); }

std::string CsrSigningCa::sign(const std::string& csr_pem, std::time_t not_after, bool with_ca) const {
    return impl_->ca.sign_csr(csr_pem, not_after, with_ca);
}

std::string CsrSigningCa::sign_for(const std::string& csr_pem, std::chrono::seconds valid_for) const {
    return impl_->ca.sign_csr_for(csr_pem, valid_for);
}

DerBytes leaf_der_expiring(const CsrSigningCa& ca, std::time_t not_after) {
    auto made = create_key_pair_and_csr("cache.test");
    if (!made) throw std::runtime_error("test CA: CSR");
    return parse_pem_certificates(ca.sign(made->csr_pem, not_after, false)).value().at(0);
}

}  // namespace velder::proxy::test
