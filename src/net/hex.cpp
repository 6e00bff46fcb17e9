#include "net/hex.hpp"

namespace velder::net {

std::string hex_encode(std::span<const std::uint8_t> bytes, HexCase letter_case) {
  const char* digits = letter_case == HexCase::Lower ? "0123456789abcdef" : "0123456789ABCDEF";
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 0xF];
  }
  return out;
}

std::string hex_encode(std::string_view bytes, HexCase letter_case) {
  return hex_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), letter_case);
}

std::string HexError::message() const {
  if (kind == Kind::OddLength) return "odd hex length " + std::to_string(offset);
  return "invalid hex character at offset " + std::to_string(offset);
}

tl::expected<std::string, HexError> hex_decode(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i)
    if (hex_digit_value(text[i]) < 0) return tl::unexpected(HexError{HexError::Kind::InvalidCharacter, i});
  if (text.size() % 2) return tl::unexpected(HexError{HexError::Kind::OddLength, text.size()});
  std::string out(text.size() / 2, '\0');
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<char>((hex_digit_value(text[2 * i]) << 4) | hex_digit_value(text[2 * i + 1]));
  return out;
}

}  // namespace velder::net
