#pragma once
// A throw-away certificate authority made at test time, and the server
// identities it signs. Everything is PEM text, ready for a TLS server or to be
// written where the agent reads its extra trusted roots.
#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace velder::fakecp {

// A server's certificate chain (leaf first, then the issuing CA) and its key.
struct TlsIdentity {
    std::string certificate_chain_pem;
    std::string private_key_pem;
};

struct ServerCertSpec {
    std::vector<std::string> dns_names;
    std::vector<std::string> ip_addresses;  // textual IPv4 or IPv6
    // Validity relative to now; a negative `valid_until` makes an expired certificate.
    std::chrono::seconds valid_from{-3600};
    std::chrono::seconds valid_until{24 * 3600};
};

// ECDSA P-256 keys throughout: quick to make, accepted by every TLS stack we use.
class TestCa {
public:
    explicit TestCa(std::string common_name = "Velder Test Root CA");
    // An existing CA (a benchmark's, say) from its certificate and private
    // key in PEM. Throws std::runtime_error when either cannot be read.
    static TestCa from_pem(const std::string& certificate_pem, const std::string& private_key_pem);
    ~TestCa();
    TestCa(TestCa&&) noexcept;
    TestCa& operator=(TestCa&&) noexcept;

    const std::string& certificate_pem() const;
    const std::string& common_name() const;

    // A leaf for a TLS server with the given names as subject alternative names.
    TlsIdentity issue_server(const ServerCertSpec& spec) const;

    // Signs a certificate signing request the way the control plane does:
    // the leaf copies the request's subject, key and requested extensions,
    // is valid from an hour ago until `not_after`, and comes first in the
    // PEM chain, followed by this CA's certificate when `with_ca`. Throws
    // std::runtime_error when the request cannot be read.
    std::string sign_csr(const std::string& csr_pem, std::time_t not_after, bool with_ca = true) const;
    std::string sign_csr_for(const std::string& csr_pem,
                             std::chrono::seconds valid_for = std::chrono::hours(24)) const;

private:
    struct Impl;
    explicit TestCa(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace velder::fakecp
