#pragma once
// Test-only issuer for the agent's signing requests: a throw-away P-256 CA
// that turns a CSR into a chain (leaf, then the CA), the way the control
// plane does, with a chosen notAfter.
#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "proxy/tls/tls_key_pair.hpp"

namespace velder::proxy::test {

class CsrSigningCa {
public:
    CsrSigningCa();
    ~CsrSigningCa();
    CsrSigningCa(const CsrSigningCa&) = delete;
    CsrSigningCa& operator=(const CsrSigningCa&) = delete;

    const std::string& ca_pem() const;
    DerBytes ca_der() const;

    // Leaf PEM (+ the CA's PEM when `with_ca`), copying the request's subject
    // and requested extensions; valid from an hour ago until `not_after`.
    std::string sign(const std::string& csr_pem, std::time_t not_after, bool with_ca = true) const;
    std::string sign_for(const std::string& csr_pem, std::chrono::seconds valid_for = std::chrono::hours(24)) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A leaf for a fresh key of `host`, expiring at `not_after`, as DER.
DerBytes leaf_der_expiring(const CsrSigningCa& ca, std::time_t not_after);

}  // namespace velder::proxy::test
