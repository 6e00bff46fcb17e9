#include "proxy/protocols/http/filters/origin.hpp"

#include <cstdint>
#include <optional>
#include <utility>

#include "logging/line_throttle.hpp"
#include "logging/log.hpp"

namespace velder::proxy {
namespace {

// The warning is the destination's: it says which destination the request gets.
constexpr const char* kLogTarget = "korvel_proxy::protocols::http::filters::destination_setter";

// Written for every such request, as fast as a client sends them: once a
// second with the count.
logging::RepeatedLines& scheme_lines() {
    static logging::RepeatedLines lines;
    return lines;
}

}  // namespace

std::optional<OriginScheme> read_origin_scheme(std::string_view text) {
    if (http::field_name_equals(text, "https")) return OriginScheme::https;
    if (http::field_name_equals(text, "http")) return OriginScheme::http;
    return std::nullopt;
}

std::string_view scheme_name(OriginScheme scheme) { return scheme == OriginScheme::https ? "https" : "http"; }

std::uint16_t default_port(OriginScheme scheme) { return scheme == OriginScheme::https ? 443 : 80; }

std::string origin_text(const Origin& origin) {
    std::string out(scheme_name(origin.scheme));
    out += "://";
    out += authority_text(HostAndPort{origin.host, std::nullopt}, origin.port);
    return out;
}

namespace {

// decide_origin, the host copied from `in` or, given `in` to empty, moved.
template <class Inputs>
tl::expected<Origin, std::string> decided_origin(Inputs&& in) {
    // A scheme the target names is one of the two, inside a tunnel as well.
    std::optional<OriginScheme> named;
    if (!in.target_scheme.empty()) {
        named = read_origin_scheme(in.target_scheme);
        if (!named) return tl::make_unexpected("Unsupported scheme " + std::string(in.target_scheme));
    }
    if (in.tunnel != nullptr && in.tunnel->port) {
        // The workload spoke TLS to the tunnel, whose certificate names its
        // host only; the Host check found the request to name that host.
        return Origin{OriginScheme::https, in.tunnel->host, *in.tunnel->port};
    }
    OriginScheme scheme = OriginScheme::http;
    if (named) {
        scheme = *named;
    } else if (const auto forwarded = in.forwarded_proto ? read_origin_scheme(*in.forwarded_proto) : std::nullopt) {
        scheme = *forwarded;
    } else {
        scheme_lines().write(logging::Level::warn, kLogTarget,
                             "Unable to get a URI scheme from the request. Defaulting to: http.");
    }
    const std::uint16_t port = in.authority.port.value_or(default_port(scheme));
    return Origin{scheme, std::forward<Inputs>(in).authority.host, port};
}

}  // namespace

tl::expected<Origin, std::string> decide_origin(const OriginInputs& in) { return decided_origin(in); }

tl::expected<Origin, std::string> decide_request_origin(RequestUriMemo& target, const http::RequestHead& head,
                                                        HostAndPort authority, const HostAndPort* tunnel) {
    return decide_request_origin(target.get(head), head, std::move(authority), tunnel);
}

tl::expected<Origin, std::string> decide_request_origin(const std::optional<RequestUri>& uri,
                                                        const http::RequestHead& head, HostAndPort authority,
                                                        const HostAndPort* tunnel) {
    OriginInputs in;
    in.authority = std::move(authority);
    in.tunnel = tunnel;
    if (uri && !uri->scheme.empty()) {
        in.target_scheme = uri->scheme;
    } else if (head.scheme) {
        // HTTP/2 names the scheme in :scheme also without :authority (an
        // origin-form request converted by an intermediary has a Host only).
        in.target_scheme = *head.scheme;
    }
    // Read only where no target names the scheme.
    if (in.target_scheme.empty()) in.forwarded_proto = head.headers.get("x-forwarded-proto");
    return decided_origin(std::move(in));
}

}  // namespace velder::proxy
