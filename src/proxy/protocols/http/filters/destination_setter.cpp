#include "proxy/protocols/http/filters/destination_setter.hpp"

#include <charconv>
#include <optional>
#include <string>

#include "logging/line_throttle.hpp"
#include "logging/log.hpp"
#include "proxy/protocols/http/filter_chain.hpp"
#include "proxy/protocols/http/filters/context_setter.hpp"
#include "proxy/protocols/http/filters/origin.hpp"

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

// The URI the destination is assembled into below is `uri` itself: the same
// scheme and authority texts, and a path of its own.
bool names_destination(const RequestUri& uri, const Origin& d) {
    if (uri.scheme != scheme_name(d.scheme) || !uri.authority || uri.path.empty()) return false;
    std::string_view authority = *uri.authority;
    // authority_text: an IPv6 host (the only one with a colon) in brackets,
    // then ':' and the port.
    const bool ipv6 = d.host.find(':') != std::string::npos;
    if (ipv6) {
        if (!authority.starts_with('[')) return false;
        authority.remove_prefix(1);
    }
    if (!authority.starts_with(d.host)) return false;
    authority.remove_prefix(d.host.size());
    if (ipv6) {
        if (!authority.starts_with(']')) return false;
        authority.remove_prefix(1);
    }
    char digits[8];
    const char* const end = std::to_chars(digits, digits + sizeof digits, d.port).ptr;
    return authority.size() == static_cast<std::size_t>(end - digits) + 1 && authority[0] == ':' &&
           authority.substr(1) == std::string_view(digits, static_cast<std::size_t>(end - digits));
}

}  // namespace

void DestinationSetter::apply(HttpFilterContext& context, WorkloadMessage& message) {
    VELDER_LOG_DEBUG(kLogTarget, "DestinationSetter filter start.");
    context.destination.reset();
    if (!message.request) return;
    http::RequestHead& head = message.request->head;

    const auto& uri = context.request_target.get(head);
    // Authority form and asterisk form carry no path to forward (and "*" no
    // port to check).
    const bool authority_form = uri && uri->scheme.empty() && uri->authority;
    if (!uri || authority_form || uri->path == "*") {
        refuse("Unsupported request target form", context, message);
        return;
    }
    // The origin the Host check decided; run without it, it is decided here
    // from the Host by the same strict rules.
    if (!context.origin) {
        const auto host_value = head.headers.get("host");
        auto parsed = host_value ? parse_host_header(*host_value)
                                 : tl::expected<HostAndPort, std::string>(tl::unexpect, "no Host");
        if (!parsed) {
            refuse("Invalid Host HTTP Header", context, message);
            return;
        }
        // Without a port of its own, the one the target names.
        if (!parsed->port) parsed->port = context.request_target.port(head);
        std::optional<HostAndPort> tunnel;
        if (context.decrypted_tunnel && context.target_authority) {
            tunnel = parse_host_header(*context.target_authority).value_or(HostAndPort{});
            if (!tunnel->port) {
                refuse("Invalid tunnel authority", context, message);
                return;
            }
        }
        auto origin =
            decide_request_origin(context.request_target, head, std::move(*parsed), tunnel ? &*tunnel : nullptr);
        if (!origin) {
            refuse(std::move(origin.error()), context, message);
            return;
        }
        context.origin = std::move(*origin);
    }

    // Made where it stays.
    Origin& d = context.destination.emplace(*context.origin);
    // The directive's service endpoint is the one thing that moves it.
    if (context.directive) {
        if (const auto& endpoint = context.directive->server_workload.service_endpoint) {
            d.scheme = endpoint->tls ? OriginScheme::https : OriginScheme::http;
            d.port = endpoint->port;
        }
    }

    if (names_destination(*uri, d)) {
        // Mostly the target names the destination already, written so. The
        // head is as `uri` was read from it above.
        context.request_target.set_as_read_unchanged(head);
    } else {
        // Assembled from the decided parts, never formatted and read again.
        RequestUri destination;
        destination.scheme = std::string(scheme_name(d.scheme));
        destination.authority = authority_text(HostAndPort{d.host, std::nullopt}, d.port);
        destination.path = uri->path.empty() ? std::string("/") : uri->path;
        destination.query = uri->query;
        context.request_target.set(head, std::move(destination));
    }
    VELDER_LOG_DEBUG(kLogTarget, "Updated Destination URI: {}", uri_without_query(*context.request_target.get(head)));
    VELDER_LOG_DEBUG(kLogTarget, "DestinationSetter filter end.");
}

}  // namespace velder::proxy
