#pragma once
// Content codings of message bodies: gzip (also "x-gzip") and deflate.
//
//   std::string bytes = body;
//   if (auto ok = decode_content_encoding(headers, bytes); !ok) log(ok.error());
//   const BodyCodec* codec = codec_for_content_encoding("gzip");   // null for others
//   std::string packed = codec->encode(json_text);
#include <cstddef>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "http/fields.hpp"

namespace velder::proxy {

// The most a decoded body may grow to: a small compressed body must not be
// able to take all of the agent's memory.
inline constexpr std::size_t kMaxDecodedBodySize = 64 * 1024 * 1024;

class BodyCodec {
public:
    virtual ~BodyCodec() = default;
    // The decoded bytes, or the compression library's reason.
    virtual tl::expected<std::string, std::string> decode(std::string_view bytes) const = 0;
    virtual std::string encode(std::string_view bytes) const = 0;
};

// gzip members (RFC 1952); encoding writes one with a default header.
class GzipCodec final : public BodyCodec {
public:
    explicit GzipCodec(std::size_t max_decoded = kMaxDecodedBodySize) : max_decoded_(max_decoded) {}
    tl::expected<std::string, std::string> decode(std::string_view bytes) const override;
    std::string encode(std::string_view bytes) const override;

private:
    std::size_t max_decoded_;
};

// A DEFLATE stream in either form clients send as "deflate": in the zlib
// format (RFC 1950, the coding's definition) or raw (RFC 1951, no header or
// trailer). Decoding tells them apart by the zlib header; encoding writes
// the form asked for (raw unless `zlib`).
class DeflateCodec final : public BodyCodec {
public:
    explicit DeflateCodec(std::size_t max_decoded = kMaxDecodedBodySize, bool zlib = false)
        : max_decoded_(max_decoded), zlib_(zlib) {}
    tl::expected<std::string, std::string> decode(std::string_view bytes) const override;
    std::string encode(std::string_view bytes) const override;

    // Whether `bytes` start with a zlib header (method deflate, a window of
    // at most 32 KiB, no preset dictionary, the check bits right). A raw
    // stream cannot start so: its first block would be a stored one with
    // padding bits set.
    static bool zlib_wrapped(std::string_view bytes) noexcept;

private:
    std::size_t max_decoded_;
    bool zlib_;
};

// The codec of a Content-Encoding value, compared whole and case-sensitively:
// "gzip", "x-gzip", "deflate"; null for anything else.
const BodyCodec* codec_for_content_encoding(std::string_view coding) noexcept;

// Decodes `buffer` in place by the first Content-Encoding value; nothing to
// do without one. Errors: "unsupported content encoding for: " + the value,
// or the codec's reason (the buffer is then unchanged).
tl::expected<void, std::string> decode_content_encoding(const http::HeaderList& headers, std::string& buffer);

}  // namespace velder::proxy
