#pragma once
// Reading the certificates of a PEM text with OpenSSL, shared by every place
// that trusts or checks PEM roots.
//
//   auto read = read_pem_certificates(pem);   // nullopt: no memory for the reader
//   if (read->certificates.empty() || read->damaged()) ... ERR_peek_last_error() says why
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <openssl/x509.h>

namespace velder::net {

struct X509Free {
    void operator()(X509* x) const noexcept { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

struct PemCertificates {
    std::vector<X509Ptr> certificates;  // in text order
    // The last OpenSSL error once reading stopped (PEM's "no start line" after
    // a clean end); it stays in the error queue for the caller's text.
    unsigned long last_error = 0;
    // Reading stopped at something other than the end of the certificates.
    bool damaged() const noexcept;
};

// Clears the OpenSSL error queue, then reads certificate after certificate
// until none is left. Empty only when the reader itself cannot be made.
std::optional<PemCertificates> read_pem_certificates(std::string_view pem);

}  // namespace velder::net
