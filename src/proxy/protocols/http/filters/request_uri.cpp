#include "proxy/protocols/http/filters/request_uri.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <variant>

#include "net/ip.hpp"
#include "proxy/connections/connection_port_map.hpp"
#include "proxy/resolution/directive_resolution_checks.hpp"

namespace velder::proxy {
namespace {

constexpr bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

constexpr bool is_unreserved(char c) {
    return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
constexpr bool is_sub_delim(char c) {
    return c == '!' || c == '$' || c == '&' || c == '\'' || c == '(' || c == ')' || c == '*' || c == '+' ||
           c == ',' || c == ';' || c == '=';
}

// Every request's target goes through here several times: one table look-up
// per character.
constexpr std::array<bool, 256> kRegNameChars = [] {
    std::array<bool, 256> table{};
    for (int b = 0; b < 256; ++b) {
        const char c = static_cast<char>(b);
        table[static_cast<std::size_t>(b)] = is_unreserved(c) || is_sub_delim(c) || c == '%';
    }
    return table;
}();

// Characters of a host name or user info; '%' stands for percent-encoding.
bool is_reg_name_char(char c) { return kRegNameChars[static_cast<unsigned char>(c)]; }

// Where the path or the query begins: the first '/' or '?'.
std::size_t path_or_query_start(std::string_view text) {
    const auto it = std::ranges::find_if(text, [](char c) { return c == '/' || c == '?'; });
    return it == text.end() ? std::string_view::npos : static_cast<std::size_t>(it - text.begin());
}

bool valid_scheme(std::string_view s) {
    if (s.empty() || !is_alpha(s[0])) return false;
    return std::ranges::all_of(s, [](char c) { return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.'; });
}

// Decimal digits only, at most 65535; empty is none.
std::optional<std::uint16_t> strict_port(std::string_view s) {
    if (s.empty() || s.size() > 5 || !std::ranges::all_of(s, is_digit)) return std::nullopt;
    unsigned v = 0;
    for (char c : s) v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(v);
}

struct AuthorityParts {
    std::string_view userinfo;  // without '@'; empty when none
    bool has_userinfo = false;
    std::string_view host;      // brackets kept
    std::string_view port;      // without ':'; empty when none
};

std::optional<AuthorityParts> split_authority(std::string_view a) {
    AuthorityParts parts;
    // The usual authority, a host name or IPv4 text and perhaps a port, is
    // read in one pass; anything else (user info, brackets, a colon that
    // starts no port) the long way below.
    std::size_t host_end = 0;
    while (host_end < a.size() && is_reg_name_char(a[host_end])) ++host_end;
    if (host_end > 0 && (host_end == a.size() || a[host_end] == ':')) {
        const std::string_view port = host_end == a.size() ? std::string_view() : a.substr(host_end + 1);
        if (port.empty() || strict_port(port)) {
            parts.host = a.substr(0, host_end);
            parts.port = port;
            return parts;
        }
    }
    if (const auto at = a.rfind('@'); at != std::string_view::npos) {
        parts.userinfo = a.substr(0, at);
        parts.has_userinfo = true;
        if (!std::ranges::all_of(parts.userinfo, [](char c) { return is_reg_name_char(c) || c == ':'; }))
            return std::nullopt;
        a.remove_prefix(at + 1);
    }
    std::string_view rest;
    if (a.starts_with('[')) {
        const auto close = a.find(']');
        if (close == std::string_view::npos || !net::parse_ipv6_text(a.substr(1, close - 1))) return std::nullopt;
        parts.host = a.substr(0, close + 1);
        rest = a.substr(close + 1);
    } else {
        const auto colon = a.find(':');
        parts.host = a.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view() : a.substr(colon);
        if (parts.host.empty() || !std::ranges::all_of(parts.host, is_reg_name_char)) return std::nullopt;
    }
    if (!rest.empty()) {
        if (rest[0] != ':') return std::nullopt;
        parts.port = rest.substr(1);
        if (!parts.port.empty() && !strict_port(parts.port)) return std::nullopt;
    }
    return parts;
}

// Path and query of an origin-form target (or what follows an authority).
void split_path_query(std::string_view rest, RequestUri& uri) {
    const auto q = rest.find('?');
    uri.path = std::string(rest.substr(0, q));
    if (q != std::string_view::npos) uri.query = std::string(rest.substr(q + 1));
}

}  // namespace

std::optional<RequestUri> parse_request_uri(std::string_view text) {
    if (text.empty()) return std::nullopt;
    for (char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b <= 0x20 || b >= 0x7f) return std::nullopt;
    }
    text = text.substr(0, text.find('#'));
    RequestUri uri;
    if (text == "*") {
        uri.path = "*";
        return uri;
    }
    if (text.starts_with('/')) {
        split_path_query(text, uri);
        return uri;
    }
    if (const auto sep = text.find("://"); sep != std::string_view::npos && valid_scheme(text.substr(0, sep))) {
        std::string_view rest = text.substr(sep + 3);
        const auto end = path_or_query_start(rest);
        const std::string_view authority = rest.substr(0, end);
        if (authority.empty() || !split_authority(authority)) return std::nullopt;
        uri.scheme = std::string(text.substr(0, sep));
        uri.authority = std::string(authority);
        if (end != std::string_view::npos) split_path_query(rest.substr(end), uri);
        return uri;
    }
    // Authority form (CONNECT h:443).
    if (path_or_query_start(text) != std::string_view::npos || !split_authority(text)) return std::nullopt;
    uri.authority = std::string(text);
    return uri;
}

std::optional<RequestUri> request_uri(const http::RequestHead& head) {
    auto uri = parse_request_uri(head.target);
    if (!uri || !uri->scheme.empty() || !head.authority) return uri;
    if (uri->authority || !split_authority(*head.authority)) return std::nullopt;
    if (head.scheme && !valid_scheme(*head.scheme)) return std::nullopt;
    uri->scheme = head.scheme.value_or("");
    uri->authority = *head.authority;
    return uri;
}

namespace {

bool same_text(const std::string& a, const std::string& b) noexcept {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size()) == 0;
}

bool same_text(const std::optional<std::string>& a, const std::optional<std::string>& b) noexcept {
    return a.has_value() == b.has_value() && (!a || same_text(*a, *b));
}

// Asked several times for every request: the lengths and which parts there
// are first, then the bytes.
[[gnu::always_inline]] inline bool reads_from(const RequestUriMemo::Reading& r, const http::RequestHead& head) {
    return head.target.size() == r.target.size() && head.authority.has_value() == r.authority.has_value() &&
           head.scheme.has_value() == r.scheme.has_value() && same_text(head.target, r.target) &&
           same_text(head.authority, r.authority) && same_text(head.scheme, r.scheme);
}

// What set_request_uri(head, uri) would write is what the head holds: the
// same texts, compared part by part rather than formatted.
bool written_as(std::string_view target, const std::optional<std::string>& authority,
                const std::optional<std::string>& scheme, const RequestUri& uri) {
    const auto query_matches = [&](std::string_view rest) {
        if (!uri.query) return rest.empty();
        return rest.size() == uri.query->size() + 1 && rest[0] == '?' && rest.substr(1) == *uri.query;
    };
    if (authority && uri.authority) {
        if (*authority != *uri.authority) return false;
        if (!uri.scheme.empty() && scheme != uri.scheme) return false;
        // path_and_query: a path that starts with neither '/' nor '*' gets a '/'.
        if (!uri.path.starts_with('/') && !uri.path.starts_with('*')) {
            if (!target.starts_with('/')) return false;
            target.remove_prefix(1);
        }
        if (!target.starts_with(uri.path)) return false;
        return query_matches(target.substr(uri.path.size()));
    }
    if (!uri.scheme.empty()) {
        if (!target.starts_with(uri.scheme) || target.substr(uri.scheme.size(), 3) != "://") return false;
        target.remove_prefix(uri.scheme.size() + 3);
    }
    if (uri.authority) {
        if (!target.starts_with(*uri.authority)) return false;
        target.remove_prefix(uri.authority->size());
    }
    if (!target.starts_with(uri.path)) return false;
    return query_matches(target.substr(uri.path.size()));
}

std::shared_ptr<const RequestUriMemo::Reading> make_reading(const http::RequestHead& head,
                                                            std::optional<RequestUri> uri) {
    auto r = std::make_shared<RequestUriMemo::Reading>();
    r->target = head.target;
    r->authority = head.authority;
    r->scheme = head.scheme;
    r->uri = std::move(uri);
    if (r->uri && r->uri->authority) {
        if (const auto parts = split_authority(*r->uri->authority)) {
            r->host = std::string(parts->host);
            r->port = strict_port(parts->port);
        }
    }
    r->without_query = r->uri ? uri_without_query(*r->uri) : std::string("/");
    r->written_as_read = r->uri && written_as(r->target, r->authority, r->scheme, *r->uri);
    return r;
}

}  // namespace

[[gnu::noinline]] const RequestUriMemo::Reading& RequestUriMemo::read(const http::RequestHead& head) {
    if (reading_ && reads_from(*reading_, head)) return *reading_;
    // The thread's last reading of a head, shared by its next requests.
    thread_local std::shared_ptr<const Reading> last;
    if (!last || !reads_from(*last, head)) {
        last.reset();
        last = make_reading(head, request_uri(head));
    }
    reading_ = last;
    return *reading_;
}

const std::optional<RequestUri>& RequestUriMemo::get(const http::RequestHead& head) { return read(head).uri; }

void RequestUriMemo::set(http::RequestHead& head, RequestUri uri) {
    set_request_uri(head, uri);
    reading_ = make_reading(head, std::move(uri));
}

void RequestUriMemo::set_as_read(http::RequestHead& head) {
    const Reading& r = read(head);
    if (r.written_as_read) return;
    set(head, *r.uri);
}

void RequestUriMemo::set_as_read_unchanged(http::RequestHead& head) {
    if (reading_->written_as_read) return;
    set(head, *reading_->uri);
}

void set_request_uri(http::RequestHead& head, const RequestUri& uri) {
    if (head.authority && uri.authority) {
        head.authority = uri.authority;
        if (!uri.scheme.empty()) head.scheme = uri.scheme;
        head.target = path_and_query(uri);
        return;
    }
    head.target = uri_text(uri);
}

std::string uri_text(const RequestUri& uri) {
    std::string out;
    out.reserve(uri.scheme.size() + 3 + (uri.authority ? uri.authority->size() : 0) + uri.path.size() + 1 +
                (uri.query ? uri.query->size() : 0));
    if (!uri.scheme.empty()) {
        out += uri.scheme;
        out += "://";
    }
    if (uri.authority) out += *uri.authority;
    out += uri.path;
    if (uri.query) {
        out += '?';
        out += *uri.query;
    }
    return out;
}

std::string path_and_query(const RequestUri& uri) {
    std::string out;
    out.reserve(uri.path.size() + 2 + (uri.query ? uri.query->size() : 0));
    if (!uri.path.starts_with('/') && !uri.path.starts_with('*')) out += '/';
    out += uri.path;
    if (uri.query) {
        out += '?';
        out += *uri.query;
    }
    return out;
}

std::optional<std::string> uri_host(const RequestUri& uri) {
    if (!uri.authority) return std::nullopt;
    const auto parts = split_authority(*uri.authority);
    if (!parts) return std::nullopt;
    return std::string(parts->host);
}

std::optional<std::uint16_t> uri_port(const RequestUri& uri) {
    if (!uri.authority) return std::nullopt;
    const auto parts = split_authority(*uri.authority);
    if (!parts) return std::nullopt;
    return strict_port(parts->port);
}

std::string uri_without_query(const RequestUri& uri) {
    if (uri.scheme.empty() || !uri.authority) return "/";
    const auto parts = split_authority(*uri.authority);
    if (!parts) return "/";
    std::string out;
    out.reserve(uri.scheme.size() + uri.authority->size() + uri.path.size() + 8);
    out += uri.scheme;
    out += "://";
    if (parts->has_userinfo) {
        // The password never reaches an event or a log line.
        const auto colon = parts->userinfo.find(':');
        out += parts->userinfo.substr(0, colon);
        if (colon != std::string_view::npos) out += ":***";
        out += '@';
    }
    out += parts->host;
    if (!parts->port.empty()) {
        out += ':';
        out += parts->port;
    }
    if (uri.path.empty()) {
        out += '/';
    } else {
        out += uri.path;
    }
    return out;
}

std::string ascii_lowercase(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string http_version_text(http::Version version) {
    if (version == 11) return "HTTP/1.1";
    if (version == 20) return "HTTP/2.0";
    if (version == 10) return "HTTP/1.0";
    return "HTTP/" + std::to_string(version / 10) + "." + std::to_string(version % 10);
}

namespace {

constexpr bool is_host_name_char(char c) {
    return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

constexpr bool is_hex_digit(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Whether a URL parser (and the system's address parser) takes the name for
// an IPv4 address: its last label, a trailing dot aside, is a number in
// decimal, octal or "0x" hex.
bool ends_in_number(std::string_view host) {
    if (host.size() > 1 && host.back() == '.') host.remove_suffix(1);
    const auto dot = host.rfind('.');
    const std::string_view last = dot == std::string_view::npos ? host : host.substr(dot + 1);
    if (last.empty()) return false;
    if (std::ranges::all_of(last, is_digit)) return true;
    return (last.starts_with("0x") || last.starts_with("0X")) && std::ranges::all_of(last.substr(2), is_hex_digit);
}

tl::expected<HostAndPort, std::string> read_host_header(std::string_view text) {
    HostAndPort out;
    std::string_view rest;
    if (text.starts_with('[')) {
        const auto close = text.find(']');
        if (close == std::string_view::npos) return tl::make_unexpected(std::string("unclosed '[' in authority"));
        const auto address = net::parse_ipv6_text(text.substr(1, close - 1));
        if (!address) return tl::make_unexpected(std::string("no IPv6 address in brackets"));
        out.host = net::format_ipv6(*address);
        rest = text.substr(close + 1);
    } else {
        const auto end = std::ranges::find_if_not(text, is_host_name_char);
        const auto host_size = static_cast<std::size_t>(end - text.begin());
        if (host_size == 0) {
            return tl::make_unexpected(text.empty() ? std::string("empty authority")
                                                    : std::string("no host name in authority"));
        }
        out.host = std::string(text.substr(0, host_size));
        // Only dotted-decimal is an IPv4 address here: "127.1" or "0x7f.1"
        // would be a name to the directive and an address to the connection.
        if (ends_in_number(out.host) && !net::parse_ipv4_text(out.host)) {
            return tl::make_unexpected(std::string("host ends in a number but is not a dotted-decimal IPv4 address"));
        }
        rest = text.substr(host_size);
    }
    if (rest.empty()) return out;
    if (rest[0] != ':') return tl::make_unexpected(std::string("unexpected character in authority"));
    // Digits only: "+80", "80x", "" and a second colon are all refused.
    const auto port = strict_port(rest.substr(1));
    if (!port) return tl::make_unexpected(std::string("invalid port in authority"));
    out.port = port;
    return out;
}

}  // namespace

[[gnu::noinline]] tl::expected<HostAndPort, std::string> parse_host_header(std::string_view value) {
    // Several filters read each request's Host, and a thread's requests
    // mostly name one server: the last reading is kept (per thread, so no
    // lock) and given again for the same text.
    struct Last {
        std::string value;
        std::optional<tl::expected<HostAndPort, std::string>> read;
    };
    thread_local Last last;
    if (!last.read || last.value != value) {
        last.read = read_host_header(value);
        last.value.assign(value);
    }
    return *last.read;
}

std::string authority_text(const HostAndPort& authority, std::optional<std::uint16_t> port) {
    // Only an IPv6 address holds a colon.
    const bool ipv6 = authority.host.find(':') != std::string::npos;
    std::string out;
    out.reserve(authority.host.size() + 8);
    if (ipv6) out += '[';
    out += authority.host;
    if (ipv6) out += ']';
    if (port) {
        out += ':';
        out += std::to_string(*port);
    }
    return out;
}

std::string_view authority_without_userinfo(std::string_view authority) {
    // Most authorities have no '@': one forward scan (memchr) settles it.
    if (authority.find('@') == std::string_view::npos) return authority;
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    return authority;
}

bool same_host(std::string_view a, std::string_view b) {
    // The same text names the same host whichever kind it is.
    if (a == b) return true;
    const auto ip_a = net::parse_ip_text(a);
    const auto ip_b = net::parse_ip_text(b);
    if (ip_a || ip_b) return ip_a && ip_b && ipv4_unmapped(*ip_a) == ipv4_unmapped(*ip_b);
    // A trailing dot makes a name absolute: the same DNS name.
    const auto relative = [](std::string_view name) {
        if (name.size() > 1 && name.back() == '.') name.remove_suffix(1);
        return ascii_lowercase(name);
    };
    return relative(a) == relative(b);
}

}  // namespace velder::proxy
