#pragma once
// TLS configurations (OpenSSL contexts), each built once and shared by every
// connection made with it.
//
//   auto ctx = tls::shared_client_context({.system_roots = true, .offer_h2 = true, .extra_root_pems = pems});
//   auto server = tls::make_server_context(pair.cert_chain, pair.private_key->der());
//
// Client contexts verify the peer (TLS 1.2 or later); the shared ones are
// kept per set of options and roots, so a client that reconnects or is
// built per request reuses the context instead of reloading the system's
// roots. Server contexts present one fixed chain whatever name is asked
// for, without client authentication, tickets, resumption or renegotiation.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "tls/openssl.hpp"

namespace velder::tls {

class ClientContext {
public:
    explicit ClientContext(SslCtxPtr ctx) noexcept : ctx_(std::move(ctx)) {}
    SSL_CTX* native() const noexcept { return ctx_.get(); }

private:
    SslCtxPtr ctx_;
};

class ServerContext {
public:
    explicit ServerContext(SslCtxPtr ctx) noexcept : ctx_(std::move(ctx)) {}
    SSL_CTX* native() const noexcept { return ctx_.get(); }

private:
    SslCtxPtr ctx_;
};

struct ContextError {
    enum class Kind : std::uint8_t {
        Setup,               // OpenSSL could not make or configure the context
        SystemRoots,         // the system's roots did not load
        NoCertificate,       // a root text holds no certificate
        DamagedCertificate,  // a root text holds a damaged certificate
        AddRoot,             // a root was refused by the trust store
        InvalidIdentity,     // a server chain or key was refused
    };
    Kind kind;
    // OpenSSL's reason where it gave one; may be empty for the two
    // certificate kinds (the caller then says it its own way).
    std::string reason;
};

struct ClientOptions {
    bool system_roots = true;  // OpenSSL's default verify paths
    // ALPN offering "h2" only, with HTTP/2's rules: no compression, no
    // renegotiation.
    bool offer_h2 = false;
    std::vector<std::string> extra_root_pems;  // each one or more PEM certificates
};

// The shared context for these options (a few recent ones are kept).
tl::expected<std::shared_ptr<const ClientContext>, ContextError> shared_client_context(const ClientOptions& options);

// A new context trusting only `roots` (borrowed; the context takes its own
// references) and, with `system_roots`, the system's.
tl::expected<std::shared_ptr<const ClientContext>, ContextError> make_client_context(bool system_roots, bool offer_h2,
                                                                                     const std::vector<X509*>& roots);

// A server context presenting `chain` (DER, leaf first) with the PKCS#8 DER
// key `private_key`, TLS 1.2 and 1.3.
tl::expected<std::shared_ptr<const ServerContext>, ContextError> make_server_context(
    const std::vector<std::vector<std::uint8_t>>& chain, std::span<const std::uint8_t> private_key);

}  // namespace velder::tls
