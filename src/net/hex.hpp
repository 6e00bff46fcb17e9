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

// Two hex digits (either case) per byte; nothing else allowed.
tl::expected<std::string, HexError> hex_decode(std::string_view text);

}  // namespace velder::net
