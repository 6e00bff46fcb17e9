#pragma once
// JSON number texts: validation, exact integer conversion and the shortest
// round-trip form of a double (1.0 stays "1.0", never "1E0").
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velder::json {

// The JSON grammar: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool is_number_text(std::string_view text) noexcept;
// A valid number text without fraction or exponent.
bool is_integer_text(std::string_view text) noexcept;

// Exact conversions of an integer text; none for a fraction, an exponent or
// a value outside the target type.
std::optional<std::int64_t> integer_text_to_i64(std::string_view text) noexcept;
std::optional<std::uint64_t> integer_text_to_u64(std::string_view text) noexcept;
// Any number text; none when it does not fit a finite double.
std::optional<double> number_text_to_double(std::string_view text) noexcept;

// Shortest text that reads back to the same double: "1.0", "0.1", "2.5",
// "1e21", "1e-7". None for NaN and infinities, which JSON cannot hold.
std::optional<std::string> format_double(double value);

}  // namespace velder::json
