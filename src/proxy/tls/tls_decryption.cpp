#include "proxy/tls/tls_decryption.hpp"

#include <string>
#include <utility>

#include "runtime/time.hpp"
#include "tls/stream.hpp"

namespace velder::proxy {

namespace asio = boost::asio;

std::string debug_form(const Pkcs8Key&) { return "\"***REDACTED***\""; }

namespace {

// The server context for the chain and key (cached on the key), or why there is none.
tl::expected<std::shared_ptr<const tls::ServerContext>, TlsIoError> server_context_for(
    const std::vector<DerBytes>& cert_chain, const std::shared_ptr<const Pkcs8Key>& private_key) {
    if (!private_key) return tl::make_unexpected(TlsIoError(TlsIoError::Kind::InvalidInput, "no private key"));
    auto ctx = private_key->server_context(cert_chain);
    if (!ctx) {
        if (ctx.error().kind == tls::ContextError::Kind::InvalidIdentity) {
            return tl::make_unexpected(TlsIoError(TlsIoError::Kind::InvalidInput,
                                                  "invalid certificate chain or private key: " + ctx.error().reason));
        }
        return tl::make_unexpected(TlsIoError(TlsIoError::Kind::Other, std::move(ctx.error().reason)));
    }
    return *ctx;
}

}  // namespace

tl::expected<void, TlsIoError> TlsDecryption::check_identity(const std::vector<DerBytes>&,
                                                             const std::shared_ptr<const Pkcs8Key>&) {
    return {};
}

tl::expected<void, TlsIoError> TlsDecryptor::check_identity(const std::vector<DerBytes>& cert_chain,
                                                            const std::shared_ptr<const Pkcs8Key>& private_key) {
    auto ctx = server_context_for(cert_chain, private_key);
    if (!ctx) return tl::make_unexpected(std::move(ctx.error()));
    return {};
}

asio::awaitable<DecryptResult> TlsDecryptor::try_decrypt_stream(net::BoxedStream stream,
                                                               std::vector<DerBytes> cert_chain,
                                                               std::shared_ptr<const Pkcs8Key> private_key) {
    auto ctx = server_context_for(cert_chain, private_key);
    if (!ctx) co_return tl::make_unexpected(std::move(ctx.error()));
    auto server = tls::server_stream(*ctx, std::move(stream));
    if (!server) {
        co_return tl::make_unexpected(TlsIoError(TlsIoError::Kind::Other, std::move(server.error().reason)));
    }
    auto shaken = co_await (*server)->handshake();
    if (!shaken) {
        // Stopped by the caller (the tunnel's handshake limit): its own
        // outcome, not a failed handshake.
        co_await runtime::throw_if_cancelled();
        co_return tl::make_unexpected(
            TlsIoError(TlsIoError::Kind::Handshake, std::move(shaken.error().message), shaken.error().ec));
    }
    co_return net::BoxedStream(std::move(*server));
}

}  // namespace velder::proxy
