#include "proxy/protocols/http/filters/destination_setter.hpp"

#include <optional>
#include <string>

#include "logging/line_throttle.hpp"
#include "logging/log.hpp"
#include "proxy/protocols/http/filter_chain.hpp"
#include "proxy/protocols/http/filters/context_setter.hpp"

namespace velder::proxy {
namespace {

constexpr const char* kLogTarget = "korvel_proxy::protocols::http::filters::destination_setter";

// Requests the rewriting cannot turn into a destination: answered like a
// missing Host.
// What a client sends wrong, it may send as fast as it likes: one line per
// kind a second, with the count.
logging::RepeatedLines& request_lines() {
    static logging::RepeatedLines lines;
    return lines;
}

void refuse(std::string reason, HttpFilterContext& context, WorkloadMessage& message) {
    request_lines().write(logging::Level::error, kLogTarget, reason);
    context.error_message = std::move(reason);
    context.severity = directive::EventSeverity::Error;
    build_http_response(400, "", context, message);
}

struct Destination {
    std::string scheme;
    HostAndPort authority;
    std::uint16_t port = 0;
};

}  // namespace

std::uint16_t default_port_for_uri(const RequestUri& uri, std::string_view scheme) {
    return default_port(uri_port(uri), scheme);
}

std::uint16_t default_port(std::optional<std::uint16_t> explicit_port, std::string_view scheme) {
    if (explicit_port) return *explicit_port;
    if (scheme == "http") return 80;
    if (scheme == "https") return 443;
    VELDER_LOG_SPACED(request_lines(), logging::Level::warn, kLogTarget, "Scheme other than HTTP or HTTPS found",
                      "Scheme other than HTTP or HTTPS found: {}. Using port 80.", scheme);
    return 80;
}

void DestinationSetter::apply(HttpFilterContext& context, WorkloadMessage& message) {
    VELDER_LOG_DEBUG(kLogTarget, "DestinationSetter filter start.");
    if (!message.request) return;
    http::RequestHead& head = message.request->head;

    const auto& uri = context.request_target.get(head);
    // Authority form outside CONNECT and asterisk form carry no path to
    // forward (and "*" no port to check).
    const bool authority_form = uri && uri->scheme.empty() && uri->authority && head.method != "CONNECT";
    if (!uri || authority_form || uri->path == "*") {
        refuse("Unsupported request target form", context, message);
        return;
    }
    // The authority the Host check read; run without it, the Host is read
    // here by the same strict rules.
    if (!context.request_authority) {
        const auto host_value = head.headers.get("host");
        auto parsed = host_value ? parse_host_header(*host_value)
                                 : tl::expected<HostAndPort, std::string>(tl::unexpect, "no Host");
        if (!parsed) {
            refuse("Invalid Host HTTP Header", context, message);
            return;
        }
        context.request_authority = std::move(*parsed);
    }

    Destination d;
    const bool tunnel = context.decrypted_tunnel && context.target_authority.has_value();
    if (tunnel) {
        // The workload spoke TLS to the tunnel: its request goes on over TLS
        // to the tunnel's own host and port, which the Host check found the
        // request to name.
        auto target = parse_host_header(*context.target_authority);
        if (!target || !target->port) {
            refuse("Invalid tunnel authority", context, message);
            return;
        }
        d.scheme = "https";
        d.authority = std::move(*target);
        d.port = *d.authority.port;
    } else {
        if (!uri->scheme.empty()) {
            d.scheme = uri->scheme;
        } else {
            request_lines().write(logging::Level::warn, kLogTarget,
                                  "Unable to get a URI scheme from the request. Defaulting to: http.");
            d.scheme = "http";
        }
        d.authority = *context.request_authority;
        d.port = d.authority.port ? *d.authority.port : default_port(context.request_target.port(head), d.scheme);
    }

    if (context.directive) {
        if (const auto& endpoint = context.directive->server_workload.service_endpoint) {
            d.scheme = endpoint->tls ? "https" : "http";
            d.port = endpoint->port;
        }
    }

    // Assembled from the parsed parts, never formatted and read again.
    RequestUri destination;
    destination.scheme = std::move(d.scheme);
    destination.authority = authority_text(d.authority, d.port);
    destination.path = uri->path.empty() ? std::string("/") : uri->path;
    destination.query = uri->query;
    context.request_target.set(head, std::move(destination));
    VELDER_LOG_DEBUG(kLogTarget, "Updated Destination URI: {}", uri_without_query(*context.request_target.get(head)));
    VELDER_LOG_DEBUG(kLogTarget, "DestinationSetter filter end.");
}

}  // namespace velder::proxy
