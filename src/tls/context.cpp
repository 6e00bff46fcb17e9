#include "tls/context.hpp"

#include <algorithm>
#include <list>
#include <mutex>
#include <string_view>
#include <utility>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

namespace velder::tls {

namespace {

std::string fingerprint(X509* cert) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    X509_digest(cert, EVP_sha256(), md, &len);
    return std::string(reinterpret_cast<const char*>(md), len);
}

tl::expected<std::vector<X509Ptr>, ContextError> parse_roots(const std::vector<std::string>& pems) {
    std::vector<X509Ptr> roots;
    for (const auto& pem : pems) {
        auto read = net::read_pem_certificates(pem);
        if (!read) return tl::make_unexpected(ContextError{ContextError::Kind::Setup, last_error_reason("out of memory")});
        if (read->certificates.empty()) {
            return tl::make_unexpected(ContextError{ContextError::Kind::NoCertificate, last_error_reason("")});
        }
        if (read->damaged()) {
            return tl::make_unexpected(ContextError{ContextError::Kind::DamagedCertificate, last_error_reason("")});
        }
        ERR_clear_error();
        for (auto& cert : read->certificates) roots.push_back(std::move(cert));
    }
    return roots;
}

// A few recently used contexts, most recent first.
constexpr std::size_t kCachedContexts = 8;

struct ContextCache {
    std::mutex mutex;
    std::list<std::pair<std::string, std::shared_ptr<const ClientContext>>> entries;
};

ContextCache& context_cache() {
    static ContextCache cache;
    return cache;
}

}  // namespace

tl::expected<std::shared_ptr<const ClientContext>, ContextError> make_client_context(bool system_roots, bool offer_h2,
                                                                                     const std::vector<X509*>& roots) {
    auto fail = [](ContextError::Kind kind, std::string_view fallback) {
        return tl::make_unexpected(ContextError{kind, last_error_reason(fallback)});
    };
    ERR_clear_error();
    SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx) return fail(ContextError::Kind::Setup, "cannot create a TLS context");
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    if (offer_h2) {
        // HTTP/2 forbids renegotiation and compression.
        SSL_CTX_set_options(ctx.get(), SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
        static constexpr unsigned char kAlpn[] = {2, 'h', '2'};
        if (SSL_CTX_set_alpn_protos(ctx.get(), kAlpn, sizeof kAlpn) != 0) {
            return fail(ContextError::Kind::Setup, "cannot offer ALPN h2");
        }
    }
    if (system_roots && SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
        return fail(ContextError::Kind::SystemRoots, "unknown error");
    }
    X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
    for (X509* cert : roots) {
        if (X509_STORE_add_cert(store, cert) != 1) {
            // The same root given twice is harmless.
            if (ERR_GET_REASON(ERR_peek_last_error()) == X509_R_CERT_ALREADY_IN_HASH_TABLE) {
                ERR_clear_error();
                continue;
            }
            return fail(ContextError::Kind::AddRoot, "cannot add the certificate");
        }
    }
    ERR_clear_error();
    return std::make_shared<const ClientContext>(std::move(ctx));
}

tl::expected<std::shared_ptr<const ClientContext>, ContextError> shared_client_context(const ClientOptions& options) {
    auto roots = parse_roots(options.extra_root_pems);
    if (!roots) return tl::make_unexpected(std::move(roots.error()));
    std::vector<std::string> prints;
    for (const auto& r : *roots) prints.push_back(fingerprint(r.get()));
    std::sort(prints.begin(), prints.end());
    prints.erase(std::unique(prints.begin(), prints.end()), prints.end());
    std::string key;
    key += options.system_roots ? 'S' : '-';
    key += options.offer_h2 ? 'H' : '-';
    for (const auto& p : prints) key += p;

    auto& cache = context_cache();
    std::lock_guard lock(cache.mutex);
    for (auto it = cache.entries.begin(); it != cache.entries.end(); ++it) {
        if (it->first == key) {
            cache.entries.splice(cache.entries.begin(), cache.entries, it);
            return cache.entries.front().second;
        }
    }
    std::vector<X509*> borrowed;
    for (const auto& r : *roots) borrowed.push_back(r.get());
    auto ctx = make_client_context(options.system_roots, options.offer_h2, borrowed);
    if (!ctx) return ctx;
    cache.entries.emplace_front(std::move(key), *ctx);
    if (cache.entries.size() > kCachedContexts) cache.entries.pop_back();
    return ctx;
}

tl::expected<std::shared_ptr<const ServerContext>, ContextError> make_server_context(
    const std::vector<std::vector<std::uint8_t>>& chain, std::span<const std::uint8_t> private_key) {
    auto invalid = [](std::string_view what) {
        return tl::make_unexpected(ContextError{ContextError::Kind::InvalidIdentity, take_error_strings(what)});
    };
    ERR_clear_error();
    SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
    if (!ctx) {
        return tl::make_unexpected(ContextError{ContextError::Kind::Setup, take_error_strings("cannot make a TLS context")});
    }
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
    // Each workload connection stands alone: nothing to resume, nothing to
    // renegotiate.
    SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_TICKET);
    SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
    SSL_CTX_set_num_tickets(ctx.get(), 0);

    if (chain.empty()) return invalid("the certificate chain is empty");
    for (std::size_t i = 0; i < chain.size(); ++i) {
        X509Ptr cert = parse_der_certificate(chain[i]);
        if (!cert) return invalid("a certificate of the chain does not parse");
        const bool ok = i == 0 ? SSL_CTX_use_certificate(ctx.get(), cert.get()) == 1
                               : SSL_CTX_add1_chain_cert(ctx.get(), cert.get()) == 1;
        if (!ok) return invalid("the certificate was refused");
    }

    const unsigned char* p = private_key.data();
    Pkcs8InfoPtr info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(private_key.size())));
    EvpPkeyPtr pkey(info ? EVP_PKCS82PKEY(info.get()) : nullptr);
    if (!pkey) return invalid("the private key does not parse");
    if (SSL_CTX_use_PrivateKey(ctx.get(), pkey.get()) != 1 || SSL_CTX_check_private_key(ctx.get()) != 1) {
        return invalid("the private key does not match the certificate");
    }
    ERR_clear_error();
    return std::make_shared<const ServerContext>(std::move(ctx));
}

}  // namespace velder::tls
