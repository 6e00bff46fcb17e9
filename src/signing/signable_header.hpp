#pragma once

#include <string_view>

namespace velder::signing {

// Tab and visible ASCII (0x20 to 0x7E) only: the values the agent offers for
// signing; a field with any other byte goes on unsigned.
bool is_signable_header_value(std::string_view value) noexcept;

}  // namespace velder::signing
