#include "proxy/protocols/http/content_coding.hpp"

#include <memory>

#include "proxy/protocols/http/body_codec.hpp"

namespace velder::proxy {

tl::expected<std::string, CodingError> decode_request_coding(const http::HeaderList& headers, std::string_view data,
                                                             std::size_t limit) {
    auto coding = headers.get("content-encoding");
    if (coding && codec_for_content_encoding(*coding) != nullptr) {
        // A codec of our own limit: the shared ones allow more.
        std::unique_ptr<BodyCodec> codec;
        if (*coding == "deflate") {
            codec = std::make_unique<DeflateCodec>(limit);
        } else {
            codec = std::make_unique<GzipCodec>(limit);
        }
        auto decoded = codec->decode(data);
        if (decoded) return std::move(*decoded);
        if (decoded.error().starts_with("decoded body larger than "))
            return tl::make_unexpected(CodingError{CodingError::Kind::TooLarge, {}});
        return tl::make_unexpected(CodingError{CodingError::Kind::Invalid, std::move(decoded.error())});
    }
    std::string bytes(data);
    if (auto ok = decode_content_encoding(headers, bytes); !ok)
        return tl::make_unexpected(CodingError{CodingError::Kind::Invalid, std::move(ok.error())});
    if (bytes.size() > limit) return tl::make_unexpected(CodingError{CodingError::Kind::TooLarge, {}});
    return bytes;
}

std::string encode_request_coding(const http::HeaderList& headers, std::string_view text, std::string_view received) {
    auto coding = headers.get("content-encoding");
    if (coding == "deflate") return DeflateCodec(kMaxDecodedBodySize, DeflateCodec::zlib_wrapped(received)).encode(text);
    const BodyCodec* codec = coding ? codec_for_content_encoding(*coding) : nullptr;
    return codec ? codec->encode(text) : std::string(text);
}

}  // namespace velder::proxy
