#include "json/utf8.hpp"
#include "types/cli_parser.hpp"

namespace velder::types::cli {

std::string lossy_utf8(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  // One U+FFFD for each byte that does not start a well-formed sequence.
  for (std::size_t i = 0; i < raw.size();) {
    const std::size_t n = json::utf8_sequence_length(raw.substr(i));
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(raw.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace velder::types::cli
