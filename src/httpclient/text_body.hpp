#pragma once
// A response body as text, decoded by the charset its content type declares.
#include <optional>
#include <string>
#include <string_view>

namespace velder::httpclient {

// The "charset" parameter of a Content-Type value: only when the value holds
// nothing but tabs and 0x20-0x7E and parses as a media type
// (type "/" subtype *( ";" name "=" token-or-quoted-string )).
std::optional<std::string> content_type_charset(std::string_view content_type);

// 1. the charset of the content type, else "utf-8";
// 2. looked up as an encoding label, an unknown label meaning UTF-8;
// 3. a byte-order mark (EF BB BF, FF FE, FE FF) overrides it and is dropped;
// 4. malformed bytes become U+FFFD.
std::string decode_body_text(std::optional<std::string_view> content_type, std::string_view body);

}  // namespace velder::httpclient
