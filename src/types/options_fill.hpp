#pragma once

// Helpers for filling records from a parse result. A type or id mismatch is
// a disagreement between the option table and the record, a programming
// error: it throws std::logic_error.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "types/cli_matches.hpp"
#include "types/cli_parser.hpp"

namespace velder::types::fill {

[[noreturn]] void mismatch(std::string_view id, const cli::MatchesError& err);

// "The following required argument was not provided: <id>".
cli::Error missing_argument(std::string_view id);

template <typename T>
std::optional<T> optional_value(cli::ArgMatches& m, std::string_view id) {
  auto v = m.remove_one<T>(id);
  if (!v) mismatch(id, v.error());
  return std::move(*v);
}

template <typename T>
tl::expected<T, cli::Error> required_value(cli::ArgMatches& m, std::string_view id) {
  auto v = optional_value<T>(m, id);
  if (!v) return tl::make_unexpected(missing_argument(id));
  return std::move(*v);
}

// All values of the option; none when the parse did not carry it.
template <typename T>
std::optional<std::vector<T>> optional_list(cli::ArgMatches& m, std::string_view id) {
  auto v = m.remove_many<T>(id);
  if (!v) mismatch(id, v.error());
  return std::move(*v);
}

template <typename T>
std::vector<T> list(cli::ArgMatches& m, std::string_view id) {
  return optional_list<T>(m, id).value_or(std::vector<T>{});
}

// Replaces the password of "scheme://user:password@host..." with "***".
// Texts without a password are returned unchanged.
std::string mask_url_password(std::string_view text);

}  // namespace velder::types::fill
