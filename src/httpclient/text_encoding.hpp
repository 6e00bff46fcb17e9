#pragma once
// Decoding of response bodies in the encodings of the WHATWG Encoding
// Standard. Decoding never fails: malformed bytes become U+FFFD.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velder::httpclient {

enum class TextEncoding : std::uint8_t {
    Utf8, Ibm866, Iso8859_2, Iso8859_3, Iso8859_4, Iso8859_5, Iso8859_6, Iso8859_7, Iso8859_8, Iso8859_8I,
    Iso8859_10, Iso8859_13, Iso8859_14, Iso8859_15, Iso8859_16, Koi8R, Koi8U, Macintosh, Windows874,
    Windows1250, Windows1251, Windows1252, Windows1253, Windows1254, Windows1255, Windows1256, Windows1257,
    Windows1258, XMacCyrillic, Gbk, Gb18030, Big5, EucJp, Iso2022Jp, ShiftJis, EucKr, Replacement, Utf16Be,
    Utf16Le, XUserDefined,
};

// The encoding's standard name ("windows-1252").
std::string_view encoding_name(TextEncoding encoding) noexcept;

// The label lookup: surrounding ASCII white space ignored, case-insensitive.
std::optional<TextEncoding> encoding_for_label(std::string_view label);

// The bytes decoded as text (UTF-8). No byte-order mark handling here.
std::string decode_bytes(TextEncoding encoding, std::string_view bytes);

}  // namespace velder::httpclient
