#pragma once
// A fresh ECDSA P-256 key and a PKCS#10 signing request for one host, which
// the control plane turns into the certificate chain of a decrypted tunnel.
//
//   auto made = create_key_pair_and_csr("api.example.com");
//   if (made) send(made->csr_pem);   // PEM, CRLF line breaks
//
// The request carries exactly one subject alternative name (an IP address
// for an IPv4/IPv6 literal, else the host as an ASCII DNS name) and, for a
// host of at most 64 bytes, the subject commonName = host (UTF8String);
// longer hosts get an empty subject. Signed with ecdsa-with-SHA256.
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "proxy/tls/tls_key_pair.hpp"

namespace velder::proxy {

struct KeyPairAndCsr {
    std::string csr_pem;
    Pkcs8Key private_key;
};

// A host with non-ASCII characters (and no IP literal) fails with an
// invalid-string error; OpenSSL failures give OpenSSL's error text.
tl::expected<KeyPairAndCsr, std::string> create_key_pair_and_csr(std::string_view host);

// The longest host that still becomes the subject's commonName.
inline constexpr std::size_t kMaxCommonNameBytes = 64;

// DER as PEM with this label, 64-character base64 lines and CRLF breaks.
std::string pem_encode_crlf(std::string_view label, const DerBytes& der);

}  // namespace velder::proxy
