#pragma once
// The one byte-stream interface the HTTP/1.1 code reads and writes through,
// so that the protocol code is compiled once for plain TCP and TLS alike.
#include <cstddef>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

namespace velder::httpclient::detail {

struct IoResult {
    boost::system::error_code ec;
    std::size_t bytes = 0;
};

class ByteStream {
public:
    virtual ~ByteStream() = default;

    // Some bytes, or an error; asio::error::eof once the peer has finished
    // (a TLS peer that closes without close_notify counts as finished).
    virtual boost::asio::awaitable<IoResult> read_some(boost::asio::mutable_buffer buffer) = 0;
    virtual boost::asio::awaitable<IoResult> write_all(boost::asio::const_buffer buffer) = 0;
    // Aborts any pending operation; later ones fail. Idempotent.
    virtual void close() noexcept = 0;
};

}  // namespace velder::httpclient::detail
