#include "proxy/protocols/http/content_coding.hpp"

#include <zlib.h>

#include "net/percent.hpp"

namespace velder::proxy {

namespace {

constexpr int kGzipWindow = 15 + 16;
constexpr int kRawWindow = -15;

CodingError invalid(std::string text) { return CodingError{CodingError::Kind::Invalid, std::move(text)}; }

std::string zlib_reason(const z_stream& z, int rc) {
    if (z.msg != nullptr) return z.msg;
    return zError(rc);
}

// Inflates `data`; gzip input may hold several members, one after another.
tl::expected<std::string, CodingError> inflate_all(std::string_view data, std::size_t limit, int window) {
    z_stream z{};
    if (inflateInit2(&z, window) != Z_OK) return tl::make_unexpected(invalid("cannot initialise the decoder"));
    std::string out;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    char chunk[16384];
    tl::expected<std::string, CodingError> result;
    for (;;) {
        z.next_out = reinterpret_cast<Bytef*>(chunk);
        z.avail_out = sizeof chunk;
        const int rc = inflate(&z, Z_NO_FLUSH);
        const std::size_t produced = sizeof chunk - z.avail_out;
        if (out.size() + produced > limit) {
            result = tl::make_unexpected(CodingError{CodingError::Kind::TooLarge, {}});
            break;
        }
        out.append(chunk, produced);
        if (rc == Z_STREAM_END) {
            if (z.avail_in == 0) {
                result = std::move(out);
                break;
            }
            if (window == kRawWindow) {
                result = tl::make_unexpected(invalid("trailing bytes after the deflate stream"));
                break;
            }
            inflateReset(&z);
            continue;
        }
        if (rc == Z_BUF_ERROR && z.avail_in == 0 && produced == 0) {
            result = tl::make_unexpected(invalid("unexpected end of compressed data"));
            break;
        }
        if (rc != Z_OK && rc != Z_BUF_ERROR) {
            result = tl::make_unexpected(invalid(zlib_reason(z, rc)));
            break;
        }
    }
    inflateEnd(&z);
    return result;
}

std::string deflate_all(std::string_view data, int window) {
    z_stream z{};
    deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, window, 8, Z_DEFAULT_STRATEGY);
    std::string out;
    out.resize(deflateBound(&z, static_cast<uLong>(data.size())) + 32);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

}  // namespace

tl::expected<std::string, CodingError> GzipCodec::decode(std::string_view data, std::size_t limit) const {
    return inflate_all(data, limit, kGzipWindow);
}
std::string GzipCodec::encode(std::string_view data) const { return deflate_all(data, kGzipWindow); }

tl::expected<std::string, CodingError> DeflateCodec::decode(std::string_view data, std::size_t limit) const {
    return inflate_all(data, limit, kRawWindow);
}
std::string DeflateCodec::encode(std::string_view data) const { return deflate_all(data, kRawWindow); }

std::unique_ptr<BodyCodec> request_body_codec(const http::HeaderList& headers) {
    auto coding = headers.get("content-encoding");
    if (!coding) return nullptr;
    if (*coding == "gzip" || *coding == "x-gzip") return std::make_unique<GzipCodec>();
    if (*coding == "deflate") return std::make_unique<DeflateCodec>();
    return nullptr;
}

tl::expected<std::string, CodingError> decode_request_coding(const http::HeaderList& headers, std::string_view data,
                                                             std::size_t limit) {
    auto coding = headers.get("content-encoding");
    if (!coding) {
        if (data.size() > limit) return tl::make_unexpected(CodingError{CodingError::Kind::TooLarge, {}});
        return std::string(data);
    }
    auto codec = request_body_codec(headers);
    if (!codec) return tl::make_unexpected(invalid("unsupported content encoding for: " + net::utf8_lossy(*coding)));
    return codec->decode(data, limit);
}

std::string encode_request_coding(const http::HeaderList& headers, std::string_view text) {
    auto codec = request_body_codec(headers);
    return codec ? codec->encode(text) : std::string(text);
}

}  // namespace velder::proxy
