#include "net/ip.hpp"

#include <charconv>

#include "net/hex.hpp"

namespace velder::net {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

void append_decimal(std::string& out, unsigned value) {
  char buf[8];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  (void)ec;
  out.append(buf, end);
}

// Writes "a.b.c.d" at `out` (room for 15 characters) and returns its end.
char* write_ipv4(char* out, const std::uint8_t* bytes) {
  for (int i = 0; i < 4; ++i) {
    if (i) *out++ = '.';
    const unsigned b = bytes[i];
    if (b >= 100) *out++ = static_cast<char>('0' + b / 100);
    if (b >= 10) *out++ = static_cast<char>('0' + b / 10 % 10);
    *out++ = static_cast<char>('0' + b % 10);
  }
  return out;
}

// One append: addresses are written for every request's events.
void append_ipv4(std::string& out, const std::uint8_t* bytes) {
  char buf[16];
  out.append(buf, write_ipv4(buf, bytes));
}

void append_hex_group(std::string& out, unsigned group) {
  bool started = false;
  for (int shift = 12; shift >= 0; shift -= 4) {
    const unsigned nibble = (group >> shift) & 0xF;
    if (nibble || started || shift == 0) {
      out.push_back(kHexDigits[nibble]);
      started = true;
    }
  }
}

}  // namespace

bool is_ipv4_mapped(const Ipv6Address& a) noexcept {
  for (int i = 0; i < 10; ++i)
    if (a[i]) return false;
  return a[10] == 0xFF && a[11] == 0xFF;
}

bool is_loopback(const IpAddress& address) noexcept {
  if (const auto* v4 = std::get_if<Ipv4Address>(&address)) return (*v4)[0] == 127;
  constexpr Ipv6Address kLoopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::get<Ipv6Address>(address) == kLoopback;
}

std::string format_ipv4(const Ipv4Address& address) {
  char buf[16];
  return std::string(buf, write_ipv4(buf, address.data()));
}

std::string format_ipv6(const Ipv6Address& a) {
  std::string out;
  out.reserve(39);
  if (is_ipv4_mapped(a)) {
    out = "::ffff:";
    append_ipv4(out, a.data() + 12);
    return out;
  }
  unsigned groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = (unsigned{a[2 * i]} << 8) | a[2 * i + 1];
  // Longest run of at least two zero groups; the first wins a tie.
  int best_start = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  if (best_len < 2) best_start = -1;
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    if (i && !(best_start >= 0 && i == best_start + best_len)) out.push_back(':');
    append_hex_group(out, groups[i]);
  }
  return out;
}

std::string format_ip(const IpAddress& address) {
  if (const auto* v4 = std::get_if<Ipv4Address>(&address)) return format_ipv4(*v4);
  return format_ipv6(std::get<Ipv6Address>(address));
}

void append_ip(std::string& out, const IpAddress& address) {
  if (const auto* v4 = std::get_if<Ipv4Address>(&address)) {
    append_ipv4(out, v4->data());
    return;
  }
  out += format_ipv6(std::get<Ipv6Address>(address));
}

std::optional<Ipv4Address> parse_ipv4_text(std::string_view text) {
  Ipv4Address out{};
  std::size_t pos = 0;
  for (int part = 0; part < 4; ++part) {
    if (part) {
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      ++pos;
    }
    const std::size_t start = pos;
    unsigned value = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 3) {
      value = value * 10 + unsigned(text[pos] - '0');
      ++pos;
    }
    const std::size_t len = pos - start;
    if (len == 0 || value > 255 || (len > 1 && text[start] == '0')) return std::nullopt;
    out[part] = static_cast<std::uint8_t>(value);
  }
  if (pos != text.size()) return std::nullopt;
  return out;
}

std::optional<Ipv6Address> parse_ipv6_text(std::string_view text) {
  // Groups before and after "::" are collected separately, then placed.
  std::uint16_t head[8], tail[8];
  int head_n = 0, tail_n = 0;
  bool compressed = false;
  std::size_t pos = 0;
  const std::size_t n = text.size();
  if (n >= 2 && text[0] == ':' && text[1] == ':') {
    compressed = true;
    pos = 2;
  } else if (n >= 1 && text[0] == ':') {
    return std::nullopt;
  }
  auto push = [&](std::uint16_t g) {
    if (head_n + tail_n >= 8) return false;
    if (compressed) tail[tail_n++] = g;
    else head[head_n++] = g;
    return true;
  };
  while (pos < n) {
    const std::size_t next_colon = text.find(':', pos);
    const std::string_view piece = text.substr(pos, next_colon == std::string_view::npos ? n - pos : next_colon - pos);
    if (next_colon == std::string_view::npos && piece.find('.') != std::string_view::npos) {
      const auto v4 = parse_ipv4_text(piece);
      if (!v4 || !push(std::uint16_t(((*v4)[0] << 8) | (*v4)[1])) || !push(std::uint16_t(((*v4)[2] << 8) | (*v4)[3])))
        return std::nullopt;
      pos = n;
      break;
    }
    if (piece.empty() || piece.size() > 4) return std::nullopt;
    unsigned value = 0;
    for (char c : piece) {
      const int h = hex_digit_value(c);
      if (h < 0) return std::nullopt;
      value = value * 16 + unsigned(h);
    }
    if (!push(static_cast<std::uint16_t>(value))) return std::nullopt;
    pos += piece.size();
    if (pos == n) break;
    ++pos;  // the ':'
    if (pos < n && text[pos] == ':') {
      if (compressed) return std::nullopt;
      compressed = true;
      ++pos;
    } else if (pos == n) {
      return std::nullopt;  // trailing single ':'
    }
  }
  const int total = head_n + tail_n;
  if (compressed ? total > 7 : total != 8) return std::nullopt;
  std::uint16_t groups[8] = {};
  for (int i = 0; i < head_n; ++i) groups[i] = head[i];
  for (int i = 0; i < tail_n; ++i) groups[8 - tail_n + i] = tail[i];
  Ipv6Address out{};
  for (int i = 0; i < 8; ++i) {
    out[2 * i] = static_cast<std::uint8_t>(groups[i] >> 8);
    out[2 * i + 1] = static_cast<std::uint8_t>(groups[i] & 0xFF);
  }
  return out;
}

std::optional<IpAddress> parse_ip_text(std::string_view text) {
  if (auto v4 = parse_ipv4_text(text)) return IpAddress{*v4};
  if (auto v6 = parse_ipv6_text(text)) return IpAddress{*v6};
  return std::nullopt;
}

std::string format_socket_address(const IpAddress& ip, std::uint16_t port) {
  std::string out;
  if (const auto* v4 = std::get_if<Ipv4Address>(&ip)) {
    out = format_ipv4(*v4);
  } else {
    out.push_back('[');
    out += format_ipv6(std::get<Ipv6Address>(ip));
    out.push_back(']');
  }
  out.push_back(':');
  append_decimal(out, port);
  return out;
}

std::string format_socket_address(const SocketAddress& address) {
  return format_socket_address(address.ip, address.port);
}

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view port_text = text.substr(colon + 1);
  if (port_text.empty() || port_text.size() > 5) return std::nullopt;
  unsigned port = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + unsigned(c - '0');
  }
  if (port > 65535) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  SocketAddress out;
  out.port = static_cast<std::uint16_t>(port);
  if (!host.empty() && host.front() == '[') {
    if (host.size() < 2 || host.back() != ']') return std::nullopt;
    auto v6 = parse_ipv6_text(host.substr(1, host.size() - 2));
    if (!v6) return std::nullopt;
    out.ip = *v6;
    return out;
  }
  auto v4 = parse_ipv4_text(host);
  if (!v4) return std::nullopt;
  out.ip = *v4;
  return out;
}

}  // namespace velder::net
