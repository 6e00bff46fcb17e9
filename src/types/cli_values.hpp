#pragma once

// Value parsers for plain option types: texts, boolean words, decimal numbers.

#include <cstdint>
#include <string_view>

#include <tl/expected.hpp>

#include "types/cli_command.hpp"

namespace velder::types::cli {

// Decimal digits with an optional leading "+": no sign, blanks or other bases,
// so "010" is ten. Fails on an empty text, any other character or overflow.
tl::expected<std::uint64_t, std::string> parse_decimal_u64(std::string_view text);

// "y", "yes", "t", "true", "on", "1" / "n", "no", "f", "false", "off", "0",
// ASCII letter case ignored.
std::optional<bool> parse_bool_word(std::string_view text);

ValueParser text_parser();                         // std::string, any UTF-8 text
ValueParser bool_word_parser();                    // bool
ValueParser exact_bool_parser();                   // bool, exactly "true" or "false"
ValueParser u16_parser(std::uint16_t min, std::uint16_t max);  // std::uint16_t
ValueParser u64_parser(std::uint64_t min, std::uint64_t max);  // std::uint64_t

}  // namespace velder::types::cli
