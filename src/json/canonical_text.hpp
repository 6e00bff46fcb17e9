#pragma once
// Recognises text already in the compact form the writer produces, so a
// document held as text can be passed on as it stands instead of being
// parsed into a Value and written again.
#include <string_view>

#include "json/cursor.hpp"

namespace velder::json {

// True only when `text` parses (within `max_depth` levels of nesting, nothing
// after the value) and to_text(parse(text)) gives back exactly `text`: no
// whitespace, object keys in strictly ascending byte order, strings escaped as
// append_json_string escapes them. Numbers keep their text when parsed, so any
// valid number qualifies. Keys with escapes are not compared and answer false,
// as does anything else in doubt: false only means "parse and write it".
bool is_canonical_compact(std::string_view text, int max_depth = kDefaultMaxDepth) noexcept;

}  // namespace velder::json
