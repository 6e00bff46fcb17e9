#include "httpclient/tls_context.hpp"

#include <algorithm>
#include <list>
#include <mutex>
#include <utility>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "net/pem.hpp"

namespace velder::httpclient {

namespace {

using net::X509Ptr;

std::string last_openssl_error(std::string_view fallback) {
    const unsigned long code = ERR_peek_last_error();
    ERR_clear_error();
    if (code == 0) return std::string(fallback);
    const char* reason = ERR_reason_error_string(code);
    return reason ? std::string(reason) : std::string(fallback);
}

tl::expected<std::vector<X509Ptr>, std::string> parse_pem_certificates(const std::string& pem) {
    auto read = net::read_pem_certificates(pem);
    if (!read) return tl::make_unexpected(last_openssl_error("out of memory"));
    if (read->certificates.empty() || read->damaged()) {
        return tl::make_unexpected("invalid root certificate: " + last_openssl_error("no certificate found"));
    }
    ERR_clear_error();
    return std::move(read->certificates);
}

std::string fingerprint(X509* cert) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    X509_digest(cert, EVP_sha256(), md, &len);
    return std::string(reinterpret_cast<const char*>(md), len);
}

tl::expected<std::shared_ptr<const TlsContext>, std::string> build_context(const std::vector<X509Ptr>& roots) {
    ERR_clear_error();
    auto ctx = std::make_shared<const TlsContext>(SSL_CTX_new(TLS_client_method()));
    SSL_CTX* native = ctx->native();
    if (native == nullptr) return tl::make_unexpected("cannot initialize TLS: " + last_openssl_error("SSL_CTX_new"));
    SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
    SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_set_default_verify_paths(native) != 1) {
        return tl::make_unexpected("cannot load the system root certificates: " + last_openssl_error("unknown"));
    }
    X509_STORE* store = SSL_CTX_get_cert_store(native);
    for (const auto& cert : roots) {
        if (X509_STORE_add_cert(store, cert.get()) != 1) {
            return tl::make_unexpected("cannot add root certificate: " + last_openssl_error("unknown"));
        }
    }
    ERR_clear_error();
    return ctx;
}

// A few recently used contexts, most recent first.
constexpr std::size_t kCachedContexts = 8;

struct ContextCache {
    std::mutex mutex;
    std::list<std::pair<std::string, std::shared_ptr<const TlsContext>>> entries;
};

ContextCache& context_cache() {
    static ContextCache cache;
    return cache;
}

}  // namespace

TlsContext::~TlsContext() { SSL_CTX_free(ctx_); }

tl::expected<std::shared_ptr<const TlsContext>, std::string> client_tls_context(
    const std::vector<std::string>& extra_root_pems) {
    std::vector<X509Ptr> roots;
    for (const auto& pem : extra_root_pems) {
        auto certs = parse_pem_certificates(pem);
        if (!certs) return tl::make_unexpected(std::move(certs.error()));
        for (auto& c : *certs) roots.push_back(std::move(c));
    }
    std::vector<std::string> prints;
    for (const auto& r : roots) prints.push_back(fingerprint(r.get()));
    std::sort(prints.begin(), prints.end());
    prints.erase(std::unique(prints.begin(), prints.end()), prints.end());
    std::string key;
    for (const auto& p : prints) key += p;

    auto& cache = context_cache();
    std::lock_guard lock(cache.mutex);
    for (auto it = cache.entries.begin(); it != cache.entries.end(); ++it) {
        if (it->first == key) {
            cache.entries.splice(cache.entries.begin(), cache.entries, it);
            return cache.entries.front().second;
        }
    }
    auto ctx = build_context(roots);
    if (!ctx) return ctx;
    cache.entries.emplace_front(std::move(key), *ctx);
    if (cache.entries.size() > kCachedContexts) cache.entries.pop_back();
    return ctx;
}

}  // namespace velder::httpclient
