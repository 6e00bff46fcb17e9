#pragma once
// TLS over any byte stream, client or server side: OpenSSL works on two
// memory buffers and the stream moves the bytes between them and the
// transport, so the same code runs over a TCP socket, a CONNECT tunnel, an
// HTTP/2 stream or a test pipe.
//
//   auto tls = tls::client_stream(ctx, std::move(transport), {.name = "example.com"});
//   auto shaken = co_await (*tls)->handshake();   // verification, SNI and the name check
//   net::BoxedStream plain = std::move(*tls);
//
// As every byte stream: one read and one write may be in flight at once,
// from different tasks. A peer that ends the transport without close_notify
// counts as finished (eof); the framing above says whether that was early.
#include <memory>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <tl/expected.hpp>

#include "net/byte_stream.hpp"
#include "tls/context.hpp"

namespace velder::tls {

struct HandshakeError {
    // What failed: OpenSSL's reasons, "connection closed during the
    // handshake", or the transport's error text.
    std::string message;
    boost::system::error_code ec;  // the transport's code, or OpenSSL's (SSL category)
    bool closed = false;           // the transport ended before the handshake did
    long verify_result = 0;        // X509_V_OK (0), or why the peer's chain was refused
};

class TlsStream : public net::ByteStream {
public:
    // Once, before any read or write.
    virtual boost::asio::awaitable<tl::expected<void, HandshakeError>> handshake() = 0;
    // The protocol ALPN settled on, empty when none.
    virtual std::string alpn_protocol() const = 0;
    // write_all of the parts one after another, as one write: each part
    // is encrypted where it lies (a part is a record of its own, or more).
    virtual boost::asio::awaitable<net::IoResult> write_all_parts(std::span<const boost::asio::const_buffer> parts) = 0;
};

// The server a client stream expects: a DNS name (sent as SNI and checked
// against the certificate) or an IP address (checked, no SNI).
struct PeerName {
    std::string name;
    bool is_ip = false;
};

struct SetupError {
    bool bad_name = false;  // the name could not be set for checking
    std::string reason;
};

tl::expected<std::unique_ptr<TlsStream>, SetupError> client_stream(const std::shared_ptr<const ClientContext>& context,
                                                                   net::BoxedStream transport, const PeerName& peer);

tl::expected<std::unique_ptr<TlsStream>, SetupError> server_stream(const std::shared_ptr<const ServerContext>& context,
                                                                   net::BoxedStream transport);

}  // namespace velder::tls
