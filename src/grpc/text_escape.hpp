#pragma once
// Quoting for texts that come from the network and end up in log lines.
#include <string>
#include <string_view>

namespace velder::grpc {

// Between double quotes; quotes and backslashes escaped, \t \r \n written as
// such and other control characters as \u{XX}. Bytes >= 0x80 are kept.
std::string quote_escaped(std::string_view text);

}  // namespace velder::grpc
