#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace velder::net {

enum class Base64Variant : std::uint8_t {
  Standard,       // A-Z a-z 0-9 + /, "=" padding required
  StandardNoPad,  // same alphabet, no "=" allowed
  UrlSafe,        // A-Z a-z 0-9 - _, "=" padding required
  UrlSafeNoPad,   // same alphabet, no "=" allowed (JWT segments, JWK members)
};

struct Base64Error {
  enum class Kind : std::uint8_t {
    InvalidCharacter,  // outside the alphabet (whitespace included)
    InvalidLength,     // a length no encoding produces
    InvalidPadding,    // "=" missing, misplaced, or given where none is allowed
    TrailingBits,      // the last character carries non-zero unused bits
  };
  Kind kind;
  std::size_t offset;  // position of the offending character in the input

  // e.g. "invalid base64 character ' ' at offset 4"
  std::string message() const;
  friend bool operator==(const Base64Error&, const Base64Error&) = default;
};

std::string base64_encode(std::span<const std::uint8_t> bytes, Base64Variant variant = Base64Variant::Standard);
std::string base64_encode(std::string_view bytes, Base64Variant variant = Base64Variant::Standard);

// Strict decoding: only the variant's alphabet, exactly the padding the
// length requires (or none for the NoPad variants), zero unused bits.
// Returns the decoded bytes.
tl::expected<std::string, Base64Error> base64_decode(std::string_view text,
                                                     Base64Variant variant = Base64Variant::Standard);

}  // namespace velder::net
