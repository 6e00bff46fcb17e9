#include "proxy/protocols/http/filters/destination_setter.hpp"

#include <optional>
#include <string>

#include "logging/log.hpp"
#include "net/ip.hpp"
#include "proxy/protocols/http/filter_chain.hpp"
#include "proxy/protocols/http/filters/context_setter.hpp"

namespace velder::proxy {
namespace {

constexpr const char* kLogTarget = "korvel_proxy::protocols::http::filters::destination_setter";

// Requests the rewriting cannot turn into a destination: answered like a
// missing Host.
void refuse(std::string reason, HttpFilterContext& context, WorkloadMessage& message) {
    VELDER_LOG_ERROR(kLogTarget, "{}", reason);
    context.error_message = std::move(reason);
    context.severity = directive::EventSeverity::Error;
    build_http_response(400, "", context, message);
}

struct Destination {
    std::string scheme;
    std::string host;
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
    VELDER_LOG_WARN(kLogTarget, "Scheme other than HTTP or HTTPS found: {}. Using port 80.", scheme);
    return 80;
}

namespace {

// The destination as an absolute URI; none when it does not read as one
// with a port (a Host the rewriting cannot use).
std::optional<RequestUri> destination_uri(const Destination& d, const RequestUri& uri) {
    const bool ipv6 = d.host.find(':') != std::string::npos && net::parse_ipv6_text(d.host).has_value();
    // A plain name or address, and the scheme and path of a target already
    // read: the URI is assembled as reading its text would give it.
    if (ipv6 || is_reg_name(d.host)) {
        RequestUri out;
        out.scheme = d.scheme;
        std::string& authority = out.authority.emplace();
        authority.reserve(d.host.size() + 8);
        if (ipv6) authority += '[';
        authority += d.host;
        if (ipv6) authority += ']';
        authority += ':';
        authority += std::to_string(d.port);
        out.path = uri.path.empty() ? std::string("/") : uri.path;
        out.query = uri.query;
        return out;
    }
    // Anything else is read from the text it makes, as the server would.
    const std::string text = d.scheme + "://" + d.host + ":" + std::to_string(d.port) + path_and_query(uri);
    auto destination = parse_request_uri(text);
    if (!destination || !uri_port(*destination)) return std::nullopt;
    return destination;
}

}  // namespace

void DestinationSetter::apply(HttpFilterContext& context, WorkloadMessage& message) {
    VELDER_LOG_DEBUG(kLogTarget, "DestinationSetter filter start.");
    if (!message.request) return;
    http::RequestHead& head = message.request->head;

    const auto host_value = head.headers.get("host");
    if (!host_value || !is_visible_header_text(*host_value)) {
        refuse("Invalid Host HTTP Header", context, message);
        return;
    }
    const auto& uri = context.request_target.get(head);
    // Authority form outside CONNECT and asterisk form carry no path to
    // forward (and "*" no port to check).
    const bool authority_form = uri && uri->scheme.empty() && uri->authority && head.method != "CONNECT";
    if (!uri || authority_form || uri->path == "*") {
        refuse("Unsupported request target form", context, message);
        return;
    }

    Destination d;
    const bool tunnel = context.decrypted_tunnel && context.target_authority.has_value();
    if (tunnel) {
        // The workload spoke TLS to the tunnel: its request goes on over TLS
        // to the port it tunnelled to.
        d.scheme = "https";
    } else if (!uri->scheme.empty()) {
        d.scheme = uri->scheme;
    } else {
        VELDER_LOG_WARN(kLogTarget, "Unable to get a URI scheme from the request. Defaulting to: http.");
        d.scheme = "http";
    }

    const auto uri_port_value = context.request_target.port(head);
    if (auto parsed = parse_host_header(*host_value)) {
        d.host = std::move(parsed->host);
        d.port = parsed->port ? *parsed->port : default_port(uri_port_value, d.scheme);
    } else {
        d.host = std::string(*host_value);
        d.port = default_port(uri_port_value, d.scheme);
    }
    if (tunnel) {
        if (const auto tunnel_uri = parse_request_uri(*context.target_authority)) {
            d.port = uri_port(*tunnel_uri).value_or(443);
        }
    }

    if (context.directive) {
        if (const auto& endpoint = context.directive->server_workload.service_endpoint) {
            d.scheme = endpoint->tls ? "https" : "http";
            d.port = endpoint->port;
        }
    }

    auto destination = destination_uri(d, *uri);
    if (!destination) {
        refuse("Invalid Host HTTP Header", context, message);
        return;
    }
    context.request_target.set(head, std::move(*destination));
    VELDER_LOG_DEBUG(kLogTarget, "Updated Destination URI: {}", uri_without_query(*context.request_target.get(head)));
    VELDER_LOG_DEBUG(kLogTarget, "DestinationSetter filter end.");
}

}  // namespace velder::proxy
