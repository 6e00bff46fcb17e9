#pragma once
// A JSON string literal for the usual header value: visible ASCII with
// nothing to escape, checked and copied in one pass.
#include <string_view>

namespace velder::json {

// The literal of `s` when it is visible ASCII (0x20-0x7E) other than '"'
// and '\\' only, which is the text between quotes (as write_json_string
// writes it); null for any other text, with nothing said about what was
// written then. `out` has room for s.size() + 2 bytes.
char* write_visible_json_string(char* out, std::string_view s) noexcept;

}  // namespace velder::json
