#include "net/host.hpp"

#include "net/idna.hpp"
#include "net/percent.hpp"
#include "net/whatwg_ip.hpp"

namespace velder::net {
namespace {

// Forbidden host code points; an opaque host may not contain them.
bool forbidden_in_host(unsigned char c) noexcept {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<': case '>':
    case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

}  // namespace

Host Host::domain(std::string name) {
  Host h;
  h.kind_ = HostKind::Domain;
  h.name_ = std::move(name);
  return h;
}

Host Host::opaque(std::string text) {
  Host h;
  h.kind_ = HostKind::Opaque;
  h.name_ = std::move(text);
  return h;
}

Host Host::ipv4(const Ipv4Address& address) {
  Host h;
  h.kind_ = HostKind::Ipv4;
  h.v4_ = address;
  return h;
}

Host Host::ipv6(const Ipv6Address& address) {
  Host h;
  h.kind_ = HostKind::Ipv6;
  h.v6_ = address;
  return h;
}

bool Host::empty() const noexcept {
  return (kind_ == HostKind::Domain || kind_ == HostKind::Opaque) && name_.empty();
}

std::string Host::text() const {
  switch (kind_) {
    case HostKind::Ipv4: return format_ipv4(v4_);
    case HostKind::Ipv6: return format_ipv6(v6_);
    default: return name_;
  }
}

std::string Host::serialize() const {
  if (kind_ != HostKind::Ipv6) return text();
  std::string out;
  out.reserve(41);
  out.push_back('[');
  out += format_ipv6(v6_);
  out.push_back(']');
  return out;
}

std::string_view Host::kind_name() const noexcept {
  switch (kind_) {
    case HostKind::Domain: return "Domain";
    case HostKind::Ipv4: return "Ipv4";
    case HostKind::Ipv6: return "Ipv6";
    case HostKind::Opaque: return "Opaque";
  }
  return "Domain";
}

tl::expected<Host, UrlError> parse_host(std::string_view input, bool is_special) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return tl::unexpected(UrlError::InvalidIpv6Address);
    const auto v6 = parse_whatwg_ipv6(input.substr(1, input.size() - 2));
    if (!v6) return tl::unexpected(UrlError::InvalidIpv6Address);
    return Host::ipv6(*v6);
  }
  if (!is_special) {
    for (char c : input)
      if (forbidden_in_host(static_cast<unsigned char>(c))) return tl::unexpected(UrlError::InvalidDomainCharacter);
    return Host::opaque(percent_encode(input, kC0ControlSet));
  }
  const bool has_escape = input.find('%') != std::string_view::npos;
  auto ascii = has_escape ? domain_to_ascii(percent_decode(input)) : domain_to_ascii(input);
  if (!ascii) return tl::unexpected(ascii.error());
  if (ends_in_a_number(*ascii)) {
    const auto v4 = parse_whatwg_ipv4(*ascii);
    if (!v4) return tl::unexpected(UrlError::InvalidIpv4Address);
    return Host::ipv4(*v4);
  }
  return Host::domain(std::move(*ascii));
}

}  // namespace velder::net
