#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace velder::net {

// A set of bytes to percent-encode. Bytes 0x80 and above are in every set.
class PercentEncodeSet {
 public:
  constexpr bool contains(unsigned char byte) const noexcept {
    return (bits_[byte >> 6] >> (byte & 63)) & 1U;
  }
  constexpr PercentEncodeSet with(std::string_view bytes) const noexcept {
    PercentEncodeSet out = *this;
    for (char c : bytes) out.set(static_cast<unsigned char>(c));
    return out;
  }
  // Every byte except ASCII alphanumerics and the given ones.
  static constexpr PercentEncodeSet all_except_alnum_and(std::string_view keep) noexcept {
    PercentEncodeSet out;
    for (unsigned b = 0; b < 256; ++b) {
      const bool alnum = (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z');
      if (!alnum && keep.find(static_cast<char>(b)) == std::string_view::npos) out.set(b);
    }
    return out;
  }
  static constexpr PercentEncodeSet c0_control() noexcept {
    PercentEncodeSet out;
    for (unsigned b = 0; b < 0x20; ++b) out.set(b);
    for (unsigned b = 0x7F; b < 256; ++b) out.set(b);
    return out;
  }

 private:
  constexpr void set(unsigned b) noexcept { bits_[b >> 6] |= std::uint64_t{1} << (b & 63); }
  std::array<std::uint64_t, 4> bits_{};
};

// The WHATWG URL Standard's sets.
inline constexpr PercentEncodeSet kC0ControlSet = PercentEncodeSet::c0_control();
inline constexpr PercentEncodeSet kFragmentSet = kC0ControlSet.with(" \"<>`");
inline constexpr PercentEncodeSet kQuerySet = kC0ControlSet.with(" \"#<>");
inline constexpr PercentEncodeSet kSpecialQuerySet = kQuerySet.with("'");
inline constexpr PercentEncodeSet kPathSet = kQuerySet.with("?`{}");
inline constexpr PercentEncodeSet kUserinfoSet = kPathSet.with("/:;=@[\\]^|");
inline constexpr PercentEncodeSet kComponentSet = kUserinfoSet.with("$%&+,");
// application/x-www-form-urlencoded: alphanumerics and *-._ stay.
inline constexpr PercentEncodeSet kFormUrlencodedSet = PercentEncodeSet::all_except_alnum_and("*-._");
// RFC 3986 unreserved characters stay (A-Z a-z 0-9 - . _ ~).
inline constexpr PercentEncodeSet kRfc3986UnreservedSet = PercentEncodeSet::all_except_alnum_and("-._~");

// Appends input to out, each byte of the set written as "%XX" (upper-case hex).
void percent_encode_append(std::string& out, std::string_view input, const PercentEncodeSet& set);
std::string percent_encode(std::string_view input, const PercentEncodeSet& set);

// Decodes "%XX" (either hex case); a "%" not followed by two hex digits stays
// as it is. The result is bytes (not necessarily UTF-8).
std::string percent_decode(std::string_view input);

// Invalid UTF-8 sequences replaced by U+FFFD (as a WHATWG "UTF-8 decode").
std::string utf8_lossy(std::string_view bytes);

}  // namespace velder::net
