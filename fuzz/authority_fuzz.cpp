// A request's Host (HTTP/1.1) or :authority (HTTP/2) through the Host check
// and the destination rewrite, outside a tunnel and inside a decrypted one
// to tun.test:8443. Oracle: an independent strict reading of the text by
// RFC 3986 (uri-host [":" port]) written here; whenever the request goes on,
// that reading exists and names the destination's host and port (inside the
// tunnel, the tunnel's own, which a trailing dot also names), the URL
// parser that finds the server to connect to reads the destination's host
// as the same kind (a name, or the same address), and the Host goes on as
// it came. Otherwise the request was refused.
#include <arpa/inet.h>

#include <cstring>
#include <optional>
#include <string>

#include "fuzz_support.hpp"
#include "net/ip.hpp"
#include "net/url.hpp"
#include "proxy/protocols/http/filters/destination_setter.hpp"
#include "proxy/protocols/http/filters/host_header_checker.hpp"
#include "proxy/protocols/http/http_filter_context.hpp"

using namespace velder;

namespace {

struct Reading {
    std::string host;  // a reg-name as written, or the IPv6 text inside the brackets
    bool ipv6 = false;
    std::optional<unsigned long> port;
};

bool alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool digit(char c) { return c >= '0' && c <= '9'; }
bool hexdig(char c) { return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool unreserved(char c) { return alpha(c) || digit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool sub_delim(char c) { return std::strchr("!$&'()*+,;=", c) != nullptr && c != '\0'; }

// uri-host [":" port] by RFC 3986 sections 3.2.2 and 3.2.3: host is an IP
// literal ("[" IPv6address "]"; IPvFuture is read but names nothing here),
// an IPv4 address or a reg-name (unreserved, pct-encoded, sub-delims, possibly
// empty); port is *DIGIT. None when the text is not that, or names no
// usable host and port (empty host, IPvFuture, port above 65535).
std::optional<Reading> rfc3986_reading(std::string_view s) {
    Reading r;
    std::size_t i = 0;
    if (!s.empty() && s[0] == '[') {
        const auto close = s.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        const std::string inside(s.substr(1, close - 1));
        unsigned char bytes[16];
        if (::inet_pton(AF_INET6, inside.c_str(), bytes) != 1) return std::nullopt;
        // inet_pton takes only the address; a zone or IPvFuture fails above.
        r.host = inside;
        r.ipv6 = true;
        i = close + 1;
    } else {
        while (i < s.size() && s[i] != ':') {
            const char c = s[i];
            if (c == '%') {
                if (i + 2 >= s.size() || !hexdig(s[i + 1]) || !hexdig(s[i + 2])) return std::nullopt;
                i += 3;
                continue;
            }
            if (!unreserved(c) && !sub_delim(c)) return std::nullopt;
            ++i;
        }
        r.host = std::string(s.substr(0, i));
        if (r.host.empty()) return std::nullopt;
    }
    if (i == s.size()) return r;
    if (s[i] != ':') return std::nullopt;
    const std::string_view port = s.substr(i + 1);
    unsigned long value = 0;
    for (const char c : port) {
        if (!digit(c)) return std::nullopt;
        value = value * 10 + static_cast<unsigned long>(c - '0');
        if (value > 65535) return std::nullopt;
    }
    if (!port.empty()) r.port = value;
    return r;
}

bool same_ipv6(const std::string& a, const std::string& b) {
    unsigned char x[16];
    unsigned char y[16];
    return ::inet_pton(AF_INET6, a.c_str(), x) == 1 && ::inet_pton(AF_INET6, b.c_str(), y) == 1 &&
           std::memcmp(x, y, sizeof x) == 0;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// The same DNS name: without regard to case and to one trailing dot.
bool same_name(std::string_view a, std::string_view b) {
    const auto relative = [](std::string_view n) {
        if (n.size() > 1 && n.back() == '.') n.remove_suffix(1);
        return n;
    };
    return equal_ignoring_case(relative(a), relative(b));
}

// RFC 3986's IPv4address: four dec-octets, no leading zeros.
bool dotted_decimal(const std::string& host) { return net::parse_ipv4_text(host).has_value(); }

enum class Mode { Origin, Tunnel, H2 };

void check(std::string_view text, Mode mode) {
    proxy::HttpFilterContext context;
    proxy::WorkloadMessage message;
    message.request.emplace();
    http::RequestHead& head = message.request->head;
    head.method = "GET";
    head.target = "/p";
    if (mode == Mode::H2) {
        // As the HTTP/2 serving hands it on: a Host from :authority.
        head.version = 20;
        head.authority = std::string(text);
        head.scheme = "https";
    }
    if (mode != Mode::H2 || !text.empty()) head.headers.append("Host", std::string(text));
    if (mode == Mode::Tunnel) {
        context.target_authority = "tun.test:8443";
        context.decrypted_tunnel = true;
    }
    proxy::HostHeaderChecker checker;
    checker.apply(context, message);
    if (!message.request) return;
    proxy::DestinationSetter setter;
    setter.apply(context, message);
    if (!message.request) return;

    const auto reading = rfc3986_reading(text);
    VELDER_FUZZ_CHECK(reading.has_value(), text);
    const auto& uri = context.request_target.get(message.request->head);
    VELDER_FUZZ_CHECK(uri && uri->authority, text);
    // The memo (the destination kept or rewritten the target) reads the head
    // as a reading of its own does.
    const auto fresh = proxy::request_uri(message.request->head);
    VELDER_FUZZ_CHECK(fresh && proxy::uri_text(*fresh) == proxy::uri_text(*uri), text);
    VELDER_FUZZ_CHECK(context.request_target.without_query(message.request->head) == proxy::uri_without_query(*fresh),
                      text);
    const std::string& authority = *uri->authority;
    const auto colon = authority.rfind(':');
    VELDER_FUZZ_CHECK(colon != std::string::npos, authority);
    std::string host = authority.substr(0, colon);
    const std::string port = authority.substr(colon + 1);
    const bool ipv6 = host.size() >= 2 && host.front() == '[' && host.back() == ']';
    if (ipv6) host = host.substr(1, host.size() - 2);

    if (mode == Mode::Tunnel) {
        VELDER_FUZZ_CHECK(!ipv6 && equal_ignoring_case(host, "tun.test") && port == "8443", authority);
        VELDER_FUZZ_CHECK(!reading->ipv6 && same_name(reading->host, "tun.test"), text);
        VELDER_FUZZ_CHECK(!reading->port || *reading->port == 8443, text);
    } else {
        VELDER_FUZZ_CHECK(ipv6 == reading->ipv6, text, authority);
        VELDER_FUZZ_CHECK(ipv6 ? same_ipv6(host, reading->host) : host == reading->host, text, authority);
        const unsigned long expected_port = reading->port ? *reading->port : (mode == Mode::H2 ? 443 : 80);
        VELDER_FUZZ_CHECK(port == std::to_string(expected_port), text, authority);
        // The connection reads the host as the directive did: an address
        // only when it is written as one, else the same name. (A name the
        // URL parser refuses, such as a bad "xn--" label, reaches nothing.)
        if (const auto url = net::Url::parse("http://" + authority + "/"); url && url->has_host()) {
            const net::Host& connected = *url->host();
            if (ipv6) {
                VELDER_FUZZ_CHECK(connected.kind() == net::HostKind::Ipv6, authority);
            } else if (dotted_decimal(host)) {
                VELDER_FUZZ_CHECK(connected.kind() == net::HostKind::Ipv4 && connected.text() == host, authority);
            } else {
                VELDER_FUZZ_CHECK(connected.is_domain() && equal_ignoring_case(connected.name(), host), authority);
            }
        }
    }
    // Valid input goes on with the Host it came with.
    const auto hosts = message.request->head.headers.get_all("host");
    VELDER_FUZZ_CHECK(hosts.size() == 1 && hosts[0] == text, text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::input_text(data, size);
    for (const Mode mode : {Mode::Origin, Mode::Tunnel, Mode::H2}) check(text, mode);
    return 0;
}
