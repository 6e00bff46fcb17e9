#pragma once
// The request body's content coding for the filters that rewrite JSON
// bodies, on the codecs of body_codec.hpp: decoding under a size limit that
// tells "too large" apart from "cannot be decoded", and encoding back in the
// request's own coding.
#include <cstddef>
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

// The bytes decoded by the first Content-Encoding value (as they are
// without one); TooLarge once the result would pass `limit`.
tl::expected<std::string, CodingError> decode_request_coding(const http::HeaderList& headers, std::string_view data,
                                                             std::size_t limit);

// The text in the request's coding; unchanged without one or for an unknown one.
// Deflate is written in the form of the body as `received` (zlib or raw).
std::string encode_request_coding(const http::HeaderList& headers, std::string_view text, std::string_view received);

}  // namespace velder::proxy
