#pragma once
// A TLS server connection over any proxy byte stream. OpenSSL works on two
// memory buffers and this class moves the bytes between them and the
// transport, so the TLS code runs the same over a TCP socket, an upgraded
// HTTP connection or a test pipe.
//
// As every ByteStream: one read and one write may be in flight at once, from
// different tasks; the TLS state sits behind a plain mutex that is never held
// across a wait, and the transport's writes are serialised by an async one.
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <openssl/ssl.h>
#include <tl/expected.hpp>

#include "proxy/protocol_stream.hpp"
#include "proxy/tls_error.hpp"

namespace velder::proxy {

class TlsServerStream;

// Takes `ssl` (made from the server context); runs the server handshake on
// `transport` and gives the stream of decrypted data.
boost::asio::awaitable<tl::expected<BoxedStream, TlsIoError>> accept_tls(SSL* ssl, BoxedStream transport);
// The client side: `ssl` comes from a client context with its peer checks
// (SNI, host name) already set.
boost::asio::awaitable<tl::expected<BoxedStream, TlsIoError>> connect_tls(SSL* ssl, BoxedStream transport);
boost::asio::awaitable<tl::expected<BoxedStream, TlsIoError>> start_tls(SSL* ssl, BoxedStream transport, bool client);

}  // namespace velder::proxy
