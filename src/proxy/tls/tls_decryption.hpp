#pragma once
// The TLS server of a decrypted tunnel: the agent answers the workload's
// handshake as the target host with the host's key pair, then hands back a
// stream of the decrypted application data.
//
//   TlsDecryptor tls;
//   auto plain = co_await tls.try_decrypt_stream(std::move(stream), pair.cert_chain, pair.private_key);
//   if (!plain) log(plain.error().display());   // InvalidInput: chain/key refused; Handshake: the peer or the wire
//
// TLS 1.2 and 1.3 with the library's default suites and groups, one fixed
// certificate whatever name the client asks for, no client authentication,
// no ALPN (clients then speak HTTP/1.1), no time limit of its own.
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "net/byte_stream.hpp"
#include "proxy/tls/tls_error.hpp"
#include "proxy/tls/tls_key_pair.hpp"

namespace velder::proxy {

using DecryptResult = tl::expected<net::BoxedStream, TlsIoError>;

class TlsDecryption {
public:
    virtual ~TlsDecryption() = default;
    virtual boost::asio::awaitable<DecryptResult> try_decrypt_stream(net::BoxedStream stream,
                                                                     std::vector<DerBytes> cert_chain,
                                                                     std::shared_ptr<const Pkcs8Key> private_key) = 0;
    // The error try_decrypt_stream would give for this chain and key before
    // it reads a byte (a caller that waits for the workload's first bytes
    // reports it at once); none when they can serve. By default none: the
    // handshake tells.
    virtual tl::expected<void, TlsIoError> check_identity(const std::vector<DerBytes>& cert_chain,
                                                         const std::shared_ptr<const Pkcs8Key>& private_key);
};

// The production TLS server; holds nothing.
class TlsDecryptor final : public TlsDecryption {
public:
    boost::asio::awaitable<DecryptResult> try_decrypt_stream(net::BoxedStream stream, std::vector<DerBytes> cert_chain,
                                                             std::shared_ptr<const Pkcs8Key> private_key) override;
    tl::expected<void, TlsIoError> check_identity(const std::vector<DerBytes>& cert_chain,
                                                 const std::shared_ptr<const Pkcs8Key>& private_key) override;
};

std::string debug_form(const Pkcs8Key&);

}  // namespace velder::proxy
