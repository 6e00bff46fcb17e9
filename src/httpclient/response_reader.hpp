#pragma once
// Reads one HTTP/1.x response from a byte stream: the head first, the body
// on demand (Content-Length, chunked or up to the end of the stream).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "net/byte_stream.hpp"
#include "httpclient/failure.hpp"
#include "httpclient/header_list.hpp"

namespace velder::httpclient::detail {

struct ParsedHead {
    std::uint16_t status = 0;
    std::string reason;
    HeaderList headers;
};

class ResponseReader {
public:
    // A response to HEAD has no body whatever its fields say.
    ResponseReader(bool head_request, std::optional<std::size_t> body_limit);
    ~ResponseReader();
    ResponseReader(const ResponseReader&) = delete;
    ResponseReader& operator=(const ResponseReader&) = delete;

    // The head of the final response; interim 1xx responses are skipped.
    boost::asio::awaitable<tl::expected<ParsedHead, Failure>> read_head(net::ByteStream& stream);
    // The whole body (call once, after read_head).
    boost::asio::awaitable<tl::expected<std::string, Failure>> read_body(net::ByteStream& stream);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace velder::httpclient::detail
