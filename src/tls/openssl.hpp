#pragma once
// Owners of OpenSSL handles and the texts of OpenSSL's error queue, written
// once for every TLS user of the agent.
//
//   tls::SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
//   if (!ctx) return fail("cannot make a TLS context: " + tls::last_error_reason("SSL_CTX_new"));
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "net/pem.hpp"

namespace velder::tls {

struct OpenSslFree {
    void operator()(SSL* p) const noexcept { SSL_free(p); }
    void operator()(SSL_CTX* p) const noexcept { SSL_CTX_free(p); }
    void operator()(BIO* p) const noexcept { BIO_free(p); }
    void operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); }
    void operator()(PKCS8_PRIV_KEY_INFO* p) const noexcept { PKCS8_PRIV_KEY_INFO_free(p); }
    void operator()(X509* p) const noexcept { X509_free(p); }
    void operator()(X509_REQ* p) const noexcept { X509_REQ_free(p); }
    void operator()(X509_EXTENSION* p) const noexcept { X509_EXTENSION_free(p); }
    void operator()(STACK_OF(X509_EXTENSION) * p) const noexcept { sk_X509_EXTENSION_pop_free(p, X509_EXTENSION_free); }
    void operator()(GENERAL_NAME* p) const noexcept { GENERAL_NAME_free(p); }
    void operator()(GENERAL_NAMES* p) const noexcept { GENERAL_NAMES_free(p); }
    void operator()(ASN1_STRING* p) const noexcept { ASN1_STRING_free(p); }
};
template <class T>
using OpenSslPtr = std::unique_ptr<T, OpenSslFree>;

using SslPtr = OpenSslPtr<SSL>;
using SslCtxPtr = OpenSslPtr<SSL_CTX>;
using BioPtr = OpenSslPtr<BIO>;
using EvpPkeyPtr = OpenSslPtr<EVP_PKEY>;
using Pkcs8InfoPtr = OpenSslPtr<PKCS8_PRIV_KEY_INFO>;
using X509Ptr = net::X509Ptr;

// The newest error's reason ("no start line"), or `fallback` when the queue
// is empty or the reason unknown. Empties the queue.
std::string last_error_reason(std::string_view fallback);

// The newest error in OpenSSL's full form ("error:0480006C:PEM
// routines::no start line"), or `fallback`. Empties the queue.
std::string last_error_string(std::string_view fallback);

// Every error's reason, oldest first, joined by ", " ("tlsv1 alert unknown
// ca"), or `fallback`. Empties the queue.
std::string take_error_reasons(std::string_view fallback);

// Every error in OpenSSL's full form ("error:0A000086:SSL routines::..."),
// oldest first, joined by ", ", or `fallback`. Empties the queue.
std::string take_error_strings(std::string_view fallback);

// One DER certificate, refused when anything follows it.
X509Ptr parse_der_certificate(std::span<const std::uint8_t> der);

}  // namespace velder::tls
