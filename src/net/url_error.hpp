#pragma once

#include <cstdint>
#include <string_view>

namespace velder::net {

// Why a URL or host failed to parse. The texts are fixed: option
// validation and error messages show them verbatim.
enum class UrlError : std::uint8_t {
  EmptyHost,                        // "empty host"
  IdnaError,                        // "invalid international domain name"
  InvalidPort,                      // "invalid port number"
  InvalidIpv4Address,               // "invalid IPv4 address"
  InvalidIpv6Address,               // "invalid IPv6 address"
  InvalidDomainCharacter,           // "invalid domain character"
  RelativeUrlWithoutBase,           // "relative URL without a base"
  RelativeUrlWithCannotBeABaseBase, // "relative URL with a cannot-be-a-base base"
  Overflow,                         // "URLs more than 4 GB are not supported"
};

std::string_view to_string(UrlError error) noexcept;

}  // namespace velder::net
