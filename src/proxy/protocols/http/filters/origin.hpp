#pragma once
// A request's origin, decided once: the scheme, host and port it goes to.
// The directive is asked for it and the destination is it, unless the
// directive's service endpoint names another port and scheme; credentials
// go only to the one or the other. Nothing decides a port or a scheme again
// by another rule.
//
//   OriginInputs in{.authority = {"api.example", {}}, .target_scheme = "HTTPS"};
//   auto origin = decide_origin(in);   // {https, "api.example", 443}
//   origin_text(*origin);              // "https://api.example:443"
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "proxy/protocols/http/filters/request_uri.hpp"

namespace velder::proxy {

enum class OriginScheme : std::uint8_t { http, https };

struct Origin {
    OriginScheme scheme = OriginScheme::http;
    std::string host;  // as parse_host_header reads it: IPv6 without brackets
    std::uint16_t port = 80;

    bool tls() const noexcept { return scheme == OriginScheme::https; }
    bool operator==(const Origin&) const = default;
};

// "http" or "https" in any letter case (schemes are case-insensitive); none
// for any other text.
std::optional<OriginScheme> read_origin_scheme(std::string_view text);
// "http", "https".
std::string_view scheme_name(OriginScheme scheme);
// 80, 443.
std::uint16_t default_port(OriginScheme scheme);
// scheme "://" host ":" port, an IPv6 host in brackets.
std::string origin_text(const Origin& origin);

// What a request says about where it goes.
struct OriginInputs {
    // The authority the Host check read (the Host, or the target's authority
    // the Host agreed with).
    HostAndPort authority;
    // The scheme the target names: absolute form, else HTTP/2 :scheme (with
    // or without :authority). Empty: none.
    std::string_view target_scheme;
    // The x-forwarded-proto value, when there is one.
    std::optional<std::string_view> forwarded_proto;
    // A decrypted tunnel's CONNECT target (host and port): it alone decides.
    const HostAndPort* tunnel = nullptr;
};

// Inside a decrypted tunnel: https to the tunnel's host and port. Else the
// scheme is the target's; without one, the x-forwarded-proto value when it
// names http or https (a hop before us says which scheme the request was
// made for: it then goes there, over TLS for https, as its directive is
// asked for); else http, with a warning. The host is the authority's, the
// port its own, else the scheme's default. Fails naming the scheme when the
// target's is neither http nor https.
tl::expected<Origin, std::string> decide_origin(const OriginInputs& in);

// decide_origin for a request head: the target's scheme read through
// `target` (absolute form) or the head's :scheme, x-forwarded-proto from its
// fields.
tl::expected<Origin, std::string> decide_request_origin(RequestUriMemo& target, const http::RequestHead& head,
                                                        HostAndPort authority, const HostAndPort* tunnel);
// The same with the target as `target` read it for this head already.
tl::expected<Origin, std::string> decide_request_origin(const std::optional<RequestUri>& uri,
                                                        const http::RequestHead& head, HostAndPort authority,
                                                        const HostAndPort* tunnel);

}  // namespace velder::proxy
