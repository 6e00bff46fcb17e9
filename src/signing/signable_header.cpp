#include "signing/signable_header.hpp"

#include <algorithm>

namespace velder::signing {

bool is_signable_header_value(std::string_view value) noexcept {
  return std::all_of(value.begin(), value.end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
}

}  // namespace velder::signing
