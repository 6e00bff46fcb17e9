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

// Length of the ill-formed part at the start of `bytes` that one U+FFFD
// replaces: the longest prefix that could still begin a well-formed
// sequence (a "maximal subpart"), at least one byte. Only meaningful where
// utf8_sequence_length() is 0 on non-empty `bytes`.
std::size_t utf8_ill_formed_length(std::string_view bytes) noexcept;

// `text` with each ill-formed part replaced by U+FFFD (the bytes EF BF BD);
// well-formed text comes back unchanged. For text read from the system or
// a peer that is meant to be UTF-8 but is not checked to be.
std::string to_valid_utf8(std::string_view text);
inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// `code_point` must be a Unicode scalar value (at most U+10FFFF, no surrogate).
void append_utf8(std::string& out, char32_t code_point);

}  // namespace velder::json
