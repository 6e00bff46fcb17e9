#include "proxy/tls_decryption.hpp"

#include <string>
#include <utility>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "proxy/tls_server_stream.hpp"

namespace velder::proxy {

namespace asio = boost::asio;

namespace {

struct Free {
    void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

TlsIoError invalid_input(std::string_view what) {
    return TlsIoError(TlsIoError::Kind::InvalidInput,
                      "invalid certificate chain or private key: " + take_openssl_errors(what));
}

Owned<X509> parse_cert(const DerBytes& der) {
    const unsigned char* p = der.data();
    Owned<X509> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (cert && p != der.data() + der.size()) cert.reset();
    return cert;
}

// The server configuration for one handshake.
tl::expected<Owned<SSL_CTX>, TlsIoError> server_context(const std::vector<DerBytes>& chain, const Pkcs8Key& key) {
    Owned<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()));
    if (!ctx) return tl::make_unexpected(TlsIoError(TlsIoError::Kind::Other, take_openssl_errors("cannot make a TLS context")));
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
    // One connection per context: nothing to resume, nothing to renegotiate.
    SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_TICKET);
    SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
    SSL_CTX_set_num_tickets(ctx.get(), 0);

    if (chain.empty()) return tl::make_unexpected(invalid_input("the certificate chain is empty"));
    for (std::size_t i = 0; i < chain.size(); ++i) {
        Owned<X509> cert = parse_cert(chain[i]);
        if (!cert) return tl::make_unexpected(invalid_input("a certificate of the chain does not parse"));
        const bool ok = i == 0 ? SSL_CTX_use_certificate(ctx.get(), cert.get()) == 1
                               : SSL_CTX_add1_chain_cert(ctx.get(), cert.get()) == 1;
        if (!ok) return tl::make_unexpected(invalid_input("the certificate was refused"));
    }

    const unsigned char* p = key.der().data();
    Owned<PKCS8_PRIV_KEY_INFO> info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(key.der().size())));
    Owned<EVP_PKEY> pkey(info ? EVP_PKCS82PKEY(info.get()) : nullptr);
    if (!pkey) return tl::make_unexpected(invalid_input("the private key does not parse"));
    if (SSL_CTX_use_PrivateKey(ctx.get(), pkey.get()) != 1 || SSL_CTX_check_private_key(ctx.get()) != 1) {
        return tl::make_unexpected(invalid_input("the private key does not match the certificate"));
    }
    return ctx;
}

}  // namespace

std::string debug_form(const Pkcs8Key&) { return "\"***REDACTED***\""; }

asio::awaitable<DecryptResult> TlsDecryptor::try_decrypt_stream(net::BoxedStream stream, std::vector<DerBytes> cert_chain,
                                                               std::shared_ptr<const Pkcs8Key> private_key) {
    ERR_clear_error();
    if (!private_key) co_return tl::make_unexpected(TlsIoError(TlsIoError::Kind::InvalidInput, "no private key"));
    auto ctx = server_context(cert_chain, *private_key);
    if (!ctx) co_return tl::make_unexpected(std::move(ctx.error()));
    SSL* ssl = SSL_new(ctx->get());
    if (ssl == nullptr) {
        co_return tl::make_unexpected(
            TlsIoError(TlsIoError::Kind::Other, take_openssl_errors("cannot set up the TLS server connection")));
    }
    co_return co_await accept_tls(ssl, std::move(stream));
}

}  // namespace velder::proxy
