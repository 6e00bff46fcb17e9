// The request body codec: gzip and deflate decoding of what a workload
// sends, bombs included. Oracles: a decoded body never exceeds the limit;
// encoding what was decoded and decoding it again gives it back; a failed
// decode leaves the buffer unchanged.
#include "fuzz_support.hpp"
#include "http/fields.hpp"
#include "proxy/protocols/http/body_codec.hpp"

using namespace velder;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static const char* const kCodings[] = {"gzip", "deflate", "x-gzip", "br"};
    const std::string_view coding = kCodings[data[0] % 4];
    const auto bytes = fuzz::input_text(data + 1, size - 1);

    http::HeaderList headers;
    headers.append("Content-Encoding", std::string(coding));
    std::string buffer(bytes);
    auto decoded = proxy::decode_content_encoding(headers, buffer);
    if (!decoded) VELDER_FUZZ_CHECK(buffer == bytes, "a failed decode changed the buffer");
    VELDER_FUZZ_CHECK(buffer.size() <= proxy::kMaxDecodedBodySize);

    // A small limit: bombs stop at it, whatever they would grow to.
    constexpr std::size_t kSmall = 4096;
    const proxy::GzipCodec gzip(kSmall);
    const proxy::DeflateCodec deflate(kSmall);
    for (const proxy::BodyCodec* codec : {static_cast<const proxy::BodyCodec*>(&gzip),
                                          static_cast<const proxy::BodyCodec*>(&deflate)}) {
        auto out = codec->decode(bytes);
        if (!out) continue;
        VELDER_FUZZ_CHECK(out->size() <= kSmall, "decoded past the limit");
        auto again = codec->decode(codec->encode(*out));
        VELDER_FUZZ_CHECK(again.has_value() && *again == *out, "encode then decode differs");
    }
    return 0;
}
