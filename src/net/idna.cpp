#include "net/idna.hpp"

#include <unicode/uidna.h>

namespace velder::net {
namespace {

// Forbidden domain code points (all ASCII).
bool forbidden_in_domain(unsigned char c) noexcept {
  if (c <= 0x20 || c == 0x7F) return true;
  switch (c) {
    case '#': case '%': case '/': case ':': case '<': case '>': case '?': case '@':
    case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

const UIDNA* uts46() {
  static const UIDNA* const instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    const UIDNA* idna = uidna_openUTS46(
        UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
        &status);
    return U_SUCCESS(status) ? idna : nullptr;
  }();
  return instance;
}

// Errors that the URL Standard's settings switch off: CheckHyphens=false
// and VerifyDnsLength=false.
constexpr std::uint32_t kIgnoredErrors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                         UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                         UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

// Plain ASCII without a punycode label maps to its lower-case form under
// these settings, so ICU is only needed for the rest.
bool needs_uts46(std::string_view s) noexcept {
  std::size_t label_start = 0;
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i < s.size() && static_cast<unsigned char>(s[i]) >= 0x80) return true;
    if (i == s.size() || s[i] == '.') {
      const std::string_view label = s.substr(label_start, i - label_start);
      if (label.size() >= 4 && (label[0] | 0x20) == 'x' && (label[1] | 0x20) == 'n' && label[2] == '-' &&
          label[3] == '-')
        return true;
      label_start = i + 1;
    }
  }
  return false;
}

// ICU's conversion time grows with the square of the text, so a name longer
// than any DNS name could come from is refused before it reaches ICU. A DNS
// name is at most 253 bytes, 254 with the root's trailing dot; each of its
// bytes stands for at most one mapped code point, which NFC may have composed
// from up to four code points of up to four UTF-8 bytes each. Only padding
// with code points that map to nothing can go beyond this.
constexpr std::size_t kMaxDnsNameBytes = 254;
constexpr std::size_t kMaxInputBytesPerNameByte = 16;
constexpr std::size_t kMaxIcuInputBytes = kMaxDnsNameBytes * kMaxInputBytesPerNameByte;

tl::expected<std::string, UrlError> icu_to_ascii(std::string_view utf8) {
  const UIDNA* idna = uts46();
  if (idna == nullptr || utf8.size() > kMaxIcuInputBytes) return tl::unexpected(UrlError::IdnaError);
  std::string out(utf8.size() + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t len = uidna_nameToASCII_UTF8(idna, utf8.data(), static_cast<int32_t>(utf8.size()), out.data(),
                                               static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(len) + 1, '\0');
      continue;
    }
    if (U_FAILURE(status) || (info.errors & ~kIgnoredErrors) != 0) return tl::unexpected(UrlError::IdnaError);
    out.resize(static_cast<std::size_t>(len));
    return out;
  }
  return tl::unexpected(UrlError::IdnaError);
}

}  // namespace

tl::expected<std::string, UrlError> domain_to_ascii(std::string_view utf8) {
  std::string ascii;
  if (needs_uts46(utf8)) {
    auto converted = icu_to_ascii(utf8);
    if (!converted) return converted;
    ascii = std::move(*converted);
    for (char c : ascii)
      if (forbidden_in_domain(static_cast<unsigned char>(c))) return tl::unexpected(UrlError::IdnaError);
  } else {
    ascii.resize(utf8.size());
    for (std::size_t i = 0; i < utf8.size(); ++i) {
      const char c = utf8[i];
      if (forbidden_in_domain(static_cast<unsigned char>(c))) return tl::unexpected(UrlError::IdnaError);
      ascii[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
    }
  }
  if (ascii.empty()) return tl::unexpected(UrlError::EmptyHost);
  return ascii;
}

}  // namespace velder::net
