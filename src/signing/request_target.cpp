#include "signing/request_target.hpp"

#include <algorithm>

namespace velder::signing::detail {

namespace {

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

bool iequals(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return (x >= 'A' && x <= 'Z' ? x + 32 : x) == (y >= 'A' && y <= 'Z' ? y + 32 : y);
  });
}

bool is_default_port(std::string_view scheme, std::string_view port) {
  return (iequals(scheme, "http") && port == "80") || (iequals(scheme, "https") && port == "443");
}

// Splits "host[:port]" after the user info is gone; checks the port digits and
// the characters that can stand in a host.
tl::expected<std::string_view, std::string> host_port_of(std::string_view scheme, std::string_view authority) {
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return tl::unexpected(std::string("unterminated IPv6 address in URI"));
    host = authority.substr(0, close + 1);
    const auto rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return tl::unexpected(std::string("invalid authority in URI"));
      port = rest.substr(1);
    }
  } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return tl::unexpected(std::string("URI has no host"));
  for (char c : host) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F || c == '/' || c == '\\' || c == '?' || c == '#' || c == '@' || c == '%' ||
        c == '"' || c == '<' || c == '>')
      return tl::unexpected(std::string("invalid character in URI host"));
  }
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) || port.size() > 5)
    return tl::unexpected(std::string("invalid port in URI"));
  if (port.empty() || is_default_port(scheme, port)) {
    // "host:" and the scheme's own port both mean the bare host.
    return host;
  }
  return authority;
}

}  // namespace

tl::expected<RequestTarget, std::string> parse_request_target(std::string_view uri) {
  if (uri.empty()) return tl::unexpected(std::string("empty URI"));
  if (std::any_of(uri.begin(), uri.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7F;
      }))
    return tl::unexpected(std::string("control character in URI"));
  if (const auto hash = uri.find('#'); hash != std::string_view::npos) uri = uri.substr(0, hash);

  RequestTarget target;
  std::string_view rest = uri;
  if (rest.front() != '/') {
    const auto colon = rest.find("://");
    if (colon == std::string_view::npos || colon == 0 ||
        !std::all_of(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(colon), is_scheme_char) ||
        !((rest.front() >= 'a' && rest.front() <= 'z') || (rest.front() >= 'A' && rest.front() <= 'Z')))
      return tl::unexpected(std::string("URI is neither absolute nor a path"));
    target.scheme = rest.substr(0, colon);
    rest.remove_prefix(colon + 3);
    const auto auth_end = std::min(rest.find_first_of("/?"), rest.size());
    auto host_port = host_port_of(target.scheme, rest.substr(0, auth_end));
    if (!host_port) return tl::unexpected(std::move(host_port.error()));
    target.host_port = *host_port;
    rest.remove_prefix(auth_end);
  }
  const auto q = rest.find('?');
  target.path = rest.substr(0, q);
  if (q != std::string_view::npos) target.query = rest.substr(q + 1);
  if (target.path.empty()) target.path = "/";
  return target;
}

}  // namespace velder::signing::detail
