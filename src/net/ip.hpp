#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace velder::net {

using Ipv4Address = std::array<std::uint8_t, 4>;   // network order
using Ipv6Address = std::array<std::uint8_t, 16>;  // network order
using IpAddress = std::variant<Ipv4Address, Ipv6Address>;

// Dotted decimal, no leading zeros: "10.0.0.1".
std::string format_ipv4(const Ipv4Address& address);
// RFC 5952: lower-case hex, no leading zeros, the longest run of two or more
// zero groups (the first on a tie) as "::". Only IPv4-mapped addresses
// (::ffff:0:0/96) use the mixed form "::ffff:1.2.3.4".
std::string format_ipv6(const Ipv6Address& address);
std::string format_ip(const IpAddress& address);
// format_ip's text appended to `out`.
void append_ip(std::string& out, const IpAddress& address);

// Strict standard text forms (no brackets, no zone, no WHATWG shorthand):
// IPv4 as exactly four decimal parts 0-255 without leading zeros; IPv6 as in
// RFC 4291 section 2.2, with an optional trailing dotted IPv4 part.
std::optional<Ipv4Address> parse_ipv4_text(std::string_view text);
std::optional<Ipv6Address> parse_ipv6_text(std::string_view text);
std::optional<IpAddress> parse_ip_text(std::string_view text);

bool is_ipv4_mapped(const Ipv6Address& address) noexcept;

// 127.0.0.0/8 or exactly ::1.
bool is_loopback(const IpAddress& address) noexcept;

struct SocketAddress {
  IpAddress ip;
  std::uint16_t port = 0;
  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

// "a.b.c.d:port" or "[v6]:port" (IPv6 text as format_ipv6).
std::string format_socket_address(const IpAddress& ip, std::uint16_t port);
std::string format_socket_address(const SocketAddress& address);
// Inverse of format_socket_address: "1.2.3.4:80", "[::1]:443". The port is
// decimal 0-65535 without sign.
std::optional<SocketAddress> parse_socket_address(std::string_view text);

}  // namespace velder::net
