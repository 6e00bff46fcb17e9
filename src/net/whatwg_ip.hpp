#pragma once

#include <optional>
#include <string_view>

#include "net/ip.hpp"

namespace velder::net {

// The URL Standard's host forms of addresses, laxer than the standard text:
// IPv4 with 1-4 parts in decimal, 0x hex or 0 octal ("0x7f.1", "010.0.0.1");
// IPv6 (without brackets) with "::" and an embedded dotted IPv4 part.
std::optional<Ipv4Address> parse_whatwg_ipv4(std::string_view input);
std::optional<Ipv6Address> parse_whatwg_ipv6(std::string_view input);

// Whether a domain "ends in a number", so that it must parse as IPv4.
bool ends_in_a_number(std::string_view domain);

}  // namespace velder::net
