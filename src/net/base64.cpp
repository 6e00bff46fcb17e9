#include "net/base64.hpp"

#include <openssl/evp.h>

#include <array>
#include <cstdio>

namespace velder::net {
namespace {

bool url_safe(Base64Variant v) noexcept { return v == Base64Variant::UrlSafe || v == Base64Variant::UrlSafeNoPad; }
bool padded(Base64Variant v) noexcept { return v == Base64Variant::Standard || v == Base64Variant::UrlSafe; }

using DecodeTable = std::array<std::int8_t, 256>;

constexpr DecodeTable make_table(char c62, char c63) {
  DecodeTable t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 26; ++i) {
    t[static_cast<unsigned char>('A' + i)] = static_cast<std::int8_t>(i);
    t[static_cast<unsigned char>('a' + i)] = static_cast<std::int8_t>(26 + i);
  }
  for (int i = 0; i < 10; ++i) t[static_cast<unsigned char>('0' + i)] = static_cast<std::int8_t>(52 + i);
  t[static_cast<unsigned char>(c62)] = 62;
  t[static_cast<unsigned char>(c63)] = 63;
  return t;
}

constexpr DecodeTable kStandardTable = make_table('+', '/');
constexpr DecodeTable kUrlSafeTable = make_table('-', '_');

std::string at_offset(const char* what, std::size_t offset) {
  return std::string(what) + " at offset " + std::to_string(offset);
}

}  // namespace

std::string Base64Error::message() const {
  switch (kind) {
    case Kind::InvalidCharacter: return at_offset("invalid base64 character", offset);
    case Kind::InvalidLength: return "invalid base64 length " + std::to_string(offset);
    case Kind::InvalidPadding: return at_offset("invalid base64 padding", offset);
    case Kind::TrailingBits: return at_offset("invalid base64 trailing bits", offset);
  }
  return "invalid base64";
}

std::string base64_encode(std::span<const std::uint8_t> bytes, Base64Variant variant) {
  std::string out;
  out.resize((bytes.size() + 2) / 3 * 4 + 1);  // EVP_EncodeBlock writes a NUL
  // EVP_EncodeBlock is exact for the standard padded form; it takes an int
  // length, so large inputs go through in whole 3-byte groups.
  constexpr std::size_t kChunk = std::size_t{3} << 28;
  std::size_t in = 0, written = 0;
  while (in < bytes.size()) {
    const std::size_t take = std::min(kChunk, bytes.size() - in);
    written += static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + written),
                                                        bytes.data() + in, static_cast<int>(take)));
    in += take;
  }
  out.resize(written);
  if (url_safe(variant)) {
    for (char& c : out) {
      if (c == '+') c = '-';
      else if (c == '/') c = '_';
    }
  }
  if (!padded(variant)) {
    while (!out.empty() && out.back() == '=') out.pop_back();
  }
  return out;
}

std::string base64_encode(std::string_view bytes, Base64Variant variant) {
  return base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), variant);
}

// OpenSSL's decoders accept whitespace and loose padding, so decoding is ours.
tl::expected<std::string, Base64Error> base64_decode(std::string_view text, Base64Variant variant) {
  using Kind = Base64Error::Kind;
  const DecodeTable& table = url_safe(variant) ? kUrlSafeTable : kStandardTable;
  const std::size_t n = text.size();
  std::size_t pad = 0;
  while (pad < n && text[n - 1 - pad] == '=') ++pad;
  const std::size_t data = n - pad;
  for (std::size_t i = 0; i < data; ++i) {
    if (text[i] == '=') return tl::unexpected(Base64Error{Kind::InvalidPadding, i});
    if (table[static_cast<unsigned char>(text[i])] < 0) return tl::unexpected(Base64Error{Kind::InvalidCharacter, i});
  }
  if (data % 4 == 1) return tl::unexpected(Base64Error{Kind::InvalidLength, n});
  const std::size_t needed = (4 - data % 4) % 4;
  if (padded(variant) ? pad != needed : pad != 0)
    return tl::unexpected(Base64Error{Kind::InvalidPadding, data + std::min(pad, padded(variant) ? needed : 0)});
  if (data % 4 != 0) {
    const auto last = table[static_cast<unsigned char>(text[data - 1])];
    const int unused_mask = data % 4 == 2 ? 0x0F : 0x03;
    if (last & unused_mask) return tl::unexpected(Base64Error{Kind::TrailingBits, data - 1});
  }

  std::string out;
  out.reserve(data / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data; ++i) {
    acc = (acc << 6) | static_cast<std::uint32_t>(table[static_cast<unsigned char>(text[i])]);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

}  // namespace velder::net
