#include "types/options_fill.hpp"

#include <stdexcept>

namespace velder::types::fill {

void mismatch(std::string_view id, const cli::MatchesError& err) {
  throw std::logic_error("Mismatch between definition and access of `" + std::string(id) + "`. " + err.description);
}

cli::Error missing_argument(std::string_view id) {
  return cli::Error{cli::ErrorKind::MissingRequiredArgument,
                    "The following required argument was not provided: " + std::string(id)};
}

std::string mask_url_password(std::string_view text) {
  const auto scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return std::string(text);
  const std::size_t auth_start = scheme_end + 3;
  const std::size_t auth_end = text.find_first_of("/?#", auth_start);
  const std::string_view authority =
      text.substr(auth_start, auth_end == std::string_view::npos ? std::string_view::npos : auth_end - auth_start);
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  const auto colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(text);
  std::string out(text.substr(0, auth_start + colon + 1));
  out += "***";
  out += text.substr(auth_start + at);
  return out;
}

}  // namespace velder::types::fill
