#pragma once
// Client TLS contexts: peer verification against the system's default roots
// (OpenSSL's default verify paths) plus extra PEM roots. A context is reused
// while its set of extra roots is the same; building one loads the system
// roots, which is worth sparing the clients that are built per request.
#include <memory>
#include <string>
#include <vector>

#include <openssl/types.h>
#include <tl/expected.hpp>

namespace velder::httpclient {

class TlsContext {
public:
    explicit TlsContext(SSL_CTX* ctx) noexcept : ctx_(ctx) {}
    ~TlsContext();
    TlsContext(const TlsContext&) = delete;
    TlsContext& operator=(const TlsContext&) = delete;

    SSL_CTX* native() const noexcept { return ctx_; }

private:
    SSL_CTX* ctx_;
};

// The shared context for these extra roots (each text holds one or more PEM
// certificates). Fails with a reason when a text holds no certificate or a
// damaged one, or when OpenSSL cannot set up a context.
tl::expected<std::shared_ptr<const TlsContext>, std::string> client_tls_context(
    const std::vector<std::string>& extra_root_pems);

}  // namespace velder::httpclient
