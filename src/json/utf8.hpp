#pragma once
// Well-formed UTF-8 only: no overlong forms, no surrogates, nothing above
// U+10FFFF. Shared by every reader of outside text.
#include <cstddef>
#include <string>
#include <string_view>

namespace velder::json {

// Length of the well-formed sequence at the start of `bytes` (1 for ASCII),
// or 0 when it is malformed, cut off, or `bytes` is empty.
std::size_t utf8_sequence_length(std::string_view bytes) noexcept;

bool is_valid_utf8(std::string_view text) noexcept;

// `code_point` must be a Unicode scalar value (at most U+10FFFF, no surrogate).
void append_utf8(std::string& out, char32_t code_point);

}  // namespace velder::json
