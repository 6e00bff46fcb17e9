#pragma once
// TLS over a connected TCP socket (the only translation unit with Asio's SSL
// stream). The peer must present a chain to a trusted root for the URL's
// host: SNI and name check for a domain, address check for an IP host.
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <tl/expected.hpp>

#include "net/byte_stream.hpp"
#include "httpclient/failure.hpp"
#include "httpclient/tls_context.hpp"
#include "net/host.hpp"

namespace velder::httpclient::detail {

class TlsStream : public net::ByteStream {
public:
    virtual boost::asio::awaitable<tl::expected<void, Failure>> handshake() = 0;
};

tl::expected<std::unique_ptr<TlsStream>, Failure> make_tls_stream(boost::asio::ip::tcp::socket socket,
                                                                  const TlsContext& context, const net::Host& host);

}  // namespace velder::httpclient::detail
