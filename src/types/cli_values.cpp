#include "types/cli_values.hpp"

#include <limits>

#include "types/cli_parser.hpp"

namespace velder::types::cli {
namespace {

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

tl::expected<std::uint64_t, ValueError> ranged(std::string_view raw, std::uint64_t min, std::uint64_t max) {
  if (!is_valid_utf8(raw)) return tl::make_unexpected(ValueError{ValueErrorKind::InvalidUtf8, {}, {}});
  auto n = parse_decimal_u64(raw);
  if (!n) return tl::make_unexpected(ValueError{ValueErrorKind::InvalidValue, n.error(), {}});
  if (*n < min || *n > max) {
    return tl::make_unexpected(ValueError{ValueErrorKind::InvalidValue,
                                          std::to_string(*n) + " is not in " + std::to_string(min) +
                                              "..=" + std::to_string(max),
                                          {}});
  }
  return *n;
}

}  // namespace

tl::expected<std::uint64_t, std::string> parse_decimal_u64(std::string_view text) {
  if (text.empty()) return tl::make_unexpected(std::string("cannot parse integer from empty string"));
  std::string_view digits = text.front() == '+' ? text.substr(1) : text;
  if (digits.empty()) return tl::make_unexpected(std::string("invalid digit found in string"));
  std::uint64_t value = 0;
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return tl::make_unexpected(std::string("invalid digit found in string"));
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - d) / 10) overflow = true;
    value = value * 10 + d;
  }
  if (overflow) return tl::make_unexpected(std::string("number too large to fit in target type"));
  return value;
}

std::optional<bool> parse_bool_word(std::string_view text) {
  for (std::string_view t : {"y", "yes", "t", "true", "on", "1"}) {
    if (iequals_ascii(text, t)) return true;
  }
  for (std::string_view f : {"n", "no", "f", "false", "off", "0"}) {
    if (iequals_ascii(text, f)) return false;
  }
  return std::nullopt;
}

ValueParser text_parser() {
  return [](std::string_view raw, const OptionDef&) -> tl::expected<std::any, ValueError> {
    if (!is_valid_utf8(raw)) return tl::make_unexpected(ValueError{ValueErrorKind::InvalidUtf8, {}, {}});
    return std::any(std::string(raw));
  };
}

ValueParser bool_word_parser() {
  return [](std::string_view raw, const OptionDef&) -> tl::expected<std::any, ValueError> {
    if (!is_valid_utf8(raw)) return tl::make_unexpected(ValueError{ValueErrorKind::InvalidUtf8, {}, {}});
    if (auto b = parse_bool_word(raw)) return std::any(*b);
    return tl::make_unexpected(ValueError{ValueErrorKind::InvalidValue, "value was not a boolean", {}});
  };
}

ValueParser exact_bool_parser() {
  return [](std::string_view raw, const OptionDef&) -> tl::expected<std::any, ValueError> {
    if (raw == "true") return std::any(true);
    if (raw == "false") return std::any(false);
    return tl::make_unexpected(ValueError{ValueErrorKind::InvalidValue, {}, {"true", "false"}});
  };
}

ValueParser u16_parser(std::uint16_t min, std::uint16_t max) {
  return [min, max](std::string_view raw, const OptionDef&) -> tl::expected<std::any, ValueError> {
    auto n = ranged(raw, min, max);
    if (!n) return tl::make_unexpected(n.error());
    return std::any(static_cast<std::uint16_t>(*n));
  };
}

ValueParser u64_parser(std::uint64_t min, std::uint64_t max) {
  return [min, max](std::string_view raw, const OptionDef&) -> tl::expected<std::any, ValueError> {
    auto n = ranged(raw, min, max);
    if (!n) return tl::make_unexpected(n.error());
    return std::any(*n);
  };
}

}  // namespace velder::types::cli
