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
    if (const auto port = uri_port(uri)) return *port;
    if (scheme == "http") return 80;
    if (scheme == "https") return 443;
    VELDER_LOG_WARN(kLogTarget, "Scheme other than HTTP or HTTPS found: {}. Using port 80.", scheme);
    return 80;
}

boost::asio::awaitable<void> DestinationSetter::filter(HttpFilterContext& context, WorkloadMessage& message) {
    VELDER_LOG_DEBUG(kLogTarget, "DestinationSetter filter start.");
    if (!message.request) co_return;
    http::RequestHead& head = message.request->head;

    const auto host_value = head.headers.get("host");
    if (!host_value || !is_visible_header_text(*host_value)) {
        refuse("Invalid Host HTTP Header", context, message);
        co_return;
    }
    const auto uri = request_uri(head);
    // Authority form outside CONNECT and asterisk form carry no path to
    // forward (and "*" no port to check).
    const bool authority_form = uri && uri->scheme.empty() && uri->authority && head.method != "CONNECT";
    if (!uri || authority_form || uri->path == "*") {
        refuse("Unsupported request target form", context, message);
        co_return;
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

    if (auto parsed = parse_host_header(*host_value)) {
        d.host = std::move(parsed->host);
        d.port = parsed->port ? *parsed->port : default_port_for_uri(*uri, d.scheme);
    } else {
        d.host = std::string(*host_value);
        d.port = default_port_for_uri(*uri, d.scheme);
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

    const bool ipv6 = net::parse_ipv6_text(d.host).has_value();
    const std::string text = d.scheme + "://" + (ipv6 ? "[" + d.host + "]" : d.host) + ":" + std::to_string(d.port) +
                             path_and_query(*uri);
    const auto destination = parse_request_uri(text);
    if (!destination || !uri_port(*destination)) {
        refuse("Invalid Host HTTP Header", context, message);
        co_return;
    }
    set_request_uri(head, *destination);
    VELDER_LOG_DEBUG(kLogTarget, "Updated Destination URI: {}", uri_without_query(*destination));
    VELDER_LOG_DEBUG(kLogTarget, "DestinationSetter filter end.");
}

}  // namespace velder::proxy
