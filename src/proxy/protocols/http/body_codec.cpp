#include "proxy/protocols/http/body_codec.hpp"

#include <zlib.h>

#include "net/percent.hpp"

namespace velder::proxy {
namespace {

// zlib window bits: raw deflate, zlib wrapping, or gzip wrapping.
constexpr int kRawDeflate = -MAX_WBITS;
constexpr int kZlib = MAX_WBITS;
constexpr int kGzip = MAX_WBITS + 16;

tl::expected<std::string, std::string> inflate_all(std::string_view in, int window_bits, std::size_t max_decoded) {
    z_stream z{};
    if (inflateInit2(&z, window_bits) != Z_OK) return tl::make_unexpected(std::string("cannot start decompression"));
    std::string out;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    char chunk[16384];
    int rc = Z_OK;
    for (;;) {
        z.next_out = reinterpret_cast<Bytef*>(chunk);
        z.avail_out = sizeof chunk;
        rc = inflate(&z, Z_NO_FLUSH);
        const std::size_t produced = sizeof chunk - z.avail_out;
        if (out.size() + produced > max_decoded) {
            inflateEnd(&z);
            return tl::make_unexpected("decoded body larger than " + std::to_string(max_decoded) + " bytes");
        }
        out.append(chunk, produced);
        if (rc == Z_STREAM_END) {
            // Concatenated gzip members form one body.
            if (window_bits == kGzip && z.avail_in > 0) {
                if (inflateReset(&z) != Z_OK) break;
                continue;
            }
            break;
        }
        if (rc == Z_OK) continue;
        if (rc == Z_BUF_ERROR && z.avail_in == 0) {
            inflateEnd(&z);
            return tl::make_unexpected(std::string("unexpected end of compressed data"));
        }
        std::string reason = z.msg != nullptr ? z.msg : "corrupt compressed data";
        inflateEnd(&z);
        return tl::make_unexpected(std::move(reason));
    }
    const bool trailing = rc == Z_STREAM_END && window_bits != kGzip && z.avail_in > 0;
    inflateEnd(&z);
    if (trailing) return tl::make_unexpected(std::string("data after the end of the deflate stream"));
    return out;
}

std::string deflate_all(std::string_view in, int window_bits) {
    z_stream z{};
    deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY);
    std::string out;
    out.resize(deflateBound(&z, static_cast<uLong>(in.size())));
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);  // the bound leaves room for everything
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

}  // namespace

tl::expected<std::string, std::string> GzipCodec::decode(std::string_view bytes) const {
    return inflate_all(bytes, kGzip, max_decoded_);
}
std::string GzipCodec::encode(std::string_view bytes) const { return deflate_all(bytes, kGzip); }

tl::expected<std::string, std::string> DeflateCodec::decode(std::string_view bytes) const {
    return inflate_all(bytes, zlib_wrapped(bytes) ? kZlib : kRawDeflate, max_decoded_);
}
std::string DeflateCodec::encode(std::string_view bytes) const { return deflate_all(bytes, zlib_ ? kZlib : kRawDeflate); }

bool DeflateCodec::zlib_wrapped(std::string_view bytes) noexcept {
    if (bytes.size() < 2) return false;
    const auto cmf = static_cast<unsigned char>(bytes[0]);
    const auto flg = static_cast<unsigned char>(bytes[1]);
    return (cmf & 0x0F) == Z_DEFLATED && (cmf >> 4) <= 7 && (flg & 0x20) == 0 && (cmf * 256 + flg) % 31 == 0;
}

const BodyCodec* codec_for_content_encoding(std::string_view coding) noexcept {
    static const GzipCodec gzip;
    static const DeflateCodec deflate;
    if (coding == "gzip" || coding == "x-gzip") return &gzip;
    if (coding == "deflate") return &deflate;
    return nullptr;
}

tl::expected<void, std::string> decode_content_encoding(const http::HeaderList& headers, std::string& buffer) {
    const auto coding = headers.get("content-encoding");
    if (!coding) return {};
    const BodyCodec* codec = codec_for_content_encoding(*coding);
    if (codec == nullptr) {
        return tl::make_unexpected("unsupported content encoding for: " + net::utf8_lossy(*coding));
    }
    auto decoded = codec->decode(buffer);
    if (!decoded) return tl::make_unexpected(std::move(decoded.error()));
    buffer = std::move(*decoded);
    return {};
}

}  // namespace velder::proxy
