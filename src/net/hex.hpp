#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace velder::net {

enum class HexCase : std::uint8_t { Lower, Upper };

std::string hex_encode(std::span<const std::uint8_t> bytes, HexCase letter_case = HexCase::Lower);
std::string hex_encode(std::string_view bytes, HexCase letter_case = HexCase::Lower);

struct HexError {
  enum class Kind : std::uint8_t { OddLength, InvalidCharacter };
  Kind kind;
  std::size_t offset;  // InvalidCharacter: its position; OddLength: the length
  std::string message() const;
  friend bool operator==(const HexError&, const HexError&) = default;
};

// The value of one hex digit (either case), or -1 for any other character.
constexpr int hex_digit_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Two hex digits (either case) per byte; nothing else allowed.
tl::expected<std::string, HexError> hex_decode(std::string_view text);

}  // namespace velder::net
