#pragma once
// The request body's content coding both ways: gzip (RFC 1952) and raw
// DEFLATE (RFC 1951), selected by the whole first Content-Encoding value
// ("gzip" or "x-gzip", "deflate"; byte for byte, no lists).
//
//   auto plain = decode_request_coding(headers, bytes, kLimit);  // or why not
//   std::string wire = encode_request_coding(headers, plain_text);
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "http/fields.hpp"

namespace velder::proxy {

struct CodingError {
    enum class Kind { Invalid, TooLarge };
    Kind kind = Kind::Invalid;
    std::string text;  // the reason for Invalid
};

class BodyCodec {
public:
    virtual ~BodyCodec() = default;
    // The decoded bytes; TooLarge once they would pass `limit`.
    virtual tl::expected<std::string, CodingError> decode(std::string_view data, std::size_t limit) const = 0;
    virtual std::string encode(std::string_view data) const = 0;
};

// One or more gzip members; encoding writes one member with a default header.
class GzipCodec final : public BodyCodec {
public:
    tl::expected<std::string, CodingError> decode(std::string_view data, std::size_t limit) const override;
    std::string encode(std::string_view data) const override;
};

// A raw DEFLATE stream, no zlib header or trailer.
class DeflateCodec final : public BodyCodec {
public:
    tl::expected<std::string, CodingError> decode(std::string_view data, std::size_t limit) const override;
    std::string encode(std::string_view data) const override;
};

// The codec the request's Content-Encoding names; null without one or for
// any other value.
std::unique_ptr<BodyCodec> request_body_codec(const http::HeaderList& headers);

// No Content-Encoding: the bytes as they are. Another coding than the three:
// "unsupported content encoding for: <value>".
tl::expected<std::string, CodingError> decode_request_coding(const http::HeaderList& headers, std::string_view data,
                                                             std::size_t limit);

// The text in the request's coding; unchanged without one or for an unknown one.
std::string encode_request_coding(const http::HeaderList& headers, std::string_view text);

}  // namespace velder::proxy
