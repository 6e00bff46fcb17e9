#include "grpc/tls_context.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <optional>
#include <string>

#include "net/pem.hpp"

namespace velder::grpc::detail {

namespace {


// Adds every certificate of the PEM text; fails when it holds none or a
// damaged one.
tl::expected<void, std::string> add_pem_roots(X509_STORE* store, const std::string& pem) {
    auto read = net::read_pem_certificates(pem);
    if (!read) return tl::make_unexpected(openssl_error_text("out of memory"));
    // Taken now: adding the certificates below uses the same error queue.
    std::optional<std::string> damage;
    if (read->damaged()) damage = openssl_error_text("damaged PEM certificate");
    ERR_clear_error();
    for (const auto& cert : read->certificates) {
        if (X509_STORE_add_cert(store, cert.get()) != 1) {
            const unsigned long code = ERR_peek_last_error();
            // The same root given twice is harmless.
            if (ERR_GET_REASON(code) != X509_R_CERT_ALREADY_IN_HASH_TABLE) {
                return tl::make_unexpected(openssl_error_text("cannot add the certificate"));
            }
            ERR_clear_error();
        }
    }
    if (read->certificates.empty()) return tl::make_unexpected(std::string("no PEM certificate found"));
    if (damage) return tl::make_unexpected(std::move(*damage));
    return {};
}

}  // namespace

void SslCtxFree::operator()(SSL_CTX* ctx) const noexcept { SSL_CTX_free(ctx); }

std::string openssl_error_text(const char* fallback) {
    const unsigned long code = ERR_peek_last_error();
    ERR_clear_error();
    if (code == 0) return fallback;
    const char* reason = ERR_reason_error_string(code);
    return reason != nullptr ? std::string(reason) : std::string(fallback);
}

tl::expected<SslCtxPtr, TransportError> make_h2_client_context(bool use_system_roots,
                                                                const std::vector<std::string>& extra_root_pems) {
    auto roots_error = [](std::string text) {
        return tl::make_unexpected(TransportError(TransportErrorKind::TrustedRoots,
                                                  "cannot set up the trusted root certificates",
                                                  text_cause(std::move(text))));
    };
    ERR_clear_error();
    SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx) return roots_error(openssl_error_text("cannot create a TLS context"));
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    // HTTP/2 forbids renegotiation and compression.
    SSL_CTX_set_options(ctx.get(), SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
    static constexpr unsigned char kAlpn[] = {2, 'h', '2'};
    if (SSL_CTX_set_alpn_protos(ctx.get(), kAlpn, sizeof kAlpn) != 0) {
        return roots_error(openssl_error_text("cannot offer ALPN h2"));
    }
    if (use_system_roots && SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
        return roots_error("cannot load the system root certificates: " + openssl_error_text("unknown error"));
    }
    X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
    for (const auto& pem : extra_root_pems) {
        if (auto added = add_pem_roots(store, pem); !added) return roots_error(std::move(added.error()));
    }
    return ctx;
}

}  // namespace velder::grpc::detail
