#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "net/ip.hpp"
#include "net/url_error.hpp"

namespace velder::net {

enum class HostKind : std::uint8_t { Domain, Ipv4, Ipv6, Opaque };

// A parsed URL host. Domain: ASCII, lower-cased, IDNA-processed (empty only
// for a file URL's empty host). Opaque: the percent-encoded host of a
// non-special URL (may be empty).
class Host {
 public:
  static Host domain(std::string name);
  static Host opaque(std::string text);
  static Host ipv4(const Ipv4Address& address);
  static Host ipv6(const Ipv6Address& address);

  HostKind kind() const noexcept { return kind_; }
  bool is_domain() const noexcept { return kind_ == HostKind::Domain; }
  bool is_ip() const noexcept { return kind_ == HostKind::Ipv4 || kind_ == HostKind::Ipv6; }
  bool empty() const noexcept;

  // Name text of a Domain or Opaque host; empty for addresses.
  const std::string& name() const noexcept { return name_; }
  // Address bytes; zeros for other kinds.
  const Ipv4Address& ipv4_address() const noexcept { return v4_; }
  const Ipv6Address& ipv6_address() const noexcept { return v6_; }

  // URL form: the name, dotted IPv4, or the RFC 5952 IPv6 text in brackets.
  std::string serialize() const;
  // Same without the brackets around an IPv6 address.
  std::string text() const;
  // "Domain", "Ipv4", "Ipv6" or "Opaque".
  std::string_view kind_name() const noexcept;

  friend bool operator==(const Host&, const Host&) = default;

 private:
  HostKind kind_ = HostKind::Domain;
  std::string name_;
  Ipv4Address v4_{};
  Ipv6Address v6_{};
};

// The WHATWG host parser. Special hosts: "[...]" is IPv6; otherwise the text
// is percent-decoded, IDNA-processed (UTS #46, non-transitional), checked for
// forbidden code points, and read as IPv4 when it ends in a number
// ("0x7f.1" is 127.0.0.1). Non-special hosts are opaque (percent-encoded).
// An empty input is EmptyHost for special hosts, an empty opaque host otherwise.
tl::expected<Host, UrlError> parse_host(std::string_view input, bool is_special = true);

}  // namespace velder::net
