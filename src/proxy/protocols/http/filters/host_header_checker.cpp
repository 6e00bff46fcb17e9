#include "proxy/protocols/http/filters/host_header_checker.hpp"

#include <string>

#include "logging/log.hpp"
#include "proxy/protocols/http/filter_chain.hpp"
#include "proxy/protocols/http/filters/context_setter.hpp"
#include "proxy/protocols/http/filters/request_uri.hpp"

namespace velder::proxy {
namespace {

constexpr const char* kLogTarget = "korvel_proxy::protocols::http::filters::host_header_checker";

// The host a Host value names: as parse_host_header reads it, else the raw
// text up to its port.
std::string host_of_host_header(std::string_view value) {
    if (auto parsed = parse_host_header(value)) return parsed->host;
    return authority_host(value);
}

void refuse(std::uint16_t status, std::string message, HttpFilterContext& context, WorkloadMessage& message_) {
    VELDER_LOG_ERROR(kLogTarget, "{}", message);
    context.error_message = std::move(message);
    context.severity = directive::EventSeverity::Error;
    build_http_response(status, "", context, message_);
}

// The port an authority (or a Host value) reaches for `scheme`: its own,
// else the scheme's (none for a scheme without one). Unreadable (the outer
// none) for a port text that is not a number up to 65535.
std::optional<std::optional<std::uint16_t>> effective_port(std::string_view authority, std::string_view scheme) {
    const auto text = authority_port_text(authority);
    if (text && !text->empty()) {
        const auto port = port_number(*text);
        if (!port) return std::nullopt;
        return std::optional<std::uint16_t>(port);
    }
    if (http::field_name_equals(scheme, "http")) return std::optional<std::uint16_t>(80);
    if (http::field_name_equals(scheme, "https")) return std::optional<std::uint16_t>(443);
    return std::optional<std::uint16_t>();
}

bool same_port(std::string_view host_value, std::string_view authority, std::string_view scheme) {
    const auto a = effective_port(host_value, scheme);
    const auto b = effective_port(authority, scheme);
    return a && b && *a == *b;
}

}  // namespace

void HostHeaderChecker::apply(HttpFilterContext& context, WorkloadMessage& message) {
    if (!message.request) return;
    http::RequestHead& head = message.request->head;
    // One pass finds the Host and counts them.
    std::size_t hosts = 0;
    const http::Header* host_field = nullptr;
    // Read through a const list: fields reached for change would be checked
    // again when the head is written.
    const http::HeaderList& fields = head.headers;
    for (const auto& field : fields) {
        if (!http::field_name_equals(field.name, "host")) continue;
        if (hosts++ == 0) host_field = &field;
    }
    if (hosts == 0) {
        VELDER_LOG_ERROR(kLogTarget, "Incoming request did not include mandatory Host HTTP header.");
        context.error_message = "Missing Host HTTP Header";
        context.severity = directive::EventSeverity::Error;
        build_http_response(400, "", context, message);
        return;
    }
    // Which of two the next hop would read is anyone's guess: credentials
    // chosen for the first could reach the server the second names.
    if (hosts > 1) {
        refuse(400, "Multiple Host HTTP Headers", context, message);
        return;
    }
    // Read only before the rewrite below replaces the field's value.
    const std::string_view host_value = host_field->value;
    // A Host that is not text cannot name a destination: the destination
    // filter answers it.
    if (!is_visible_header_text(host_value)) return;
    const std::string host = host_of_host_header(host_value);

    // The target's authority (absolute form, HTTP/2 :authority) decides
    // where the request goes; a Host that names another server, by name or
    // by port, leaves two readings of the request's destination.
    if (const auto& uri = context.request_target.get(head); uri && uri->authority) {
        const std::string target_host = authority_host(*uri->authority);
        if (!same_host(host, target_host)) {
            refuse(400,
                   "Host HTTP Header '" + host + "' does not match the request target's host '" + target_host + "'",
                   context, message);
            return;
        }
        // Authority form (CONNECT inside a tunnel) names no scheme to tell
        // a default port by: the names are compared only.
        if (!uri->scheme.empty()) {
            const std::string_view authority = authority_without_userinfo(*uri->authority);
            if (!same_port(host_value, authority, uri->scheme)) {
                refuse(400,
                       "Host HTTP Header '" + std::string(host_value) + "' does not match the request target's authority '" +
                           std::string(authority) + "'",
                       context, message);
                return;
            }
            // The next hop reads the Host: it names what the target named.
            if (host_value != authority) {
                for (auto& field : head.headers) {
                    if (http::field_name_equals(field.name, "host")) field.value = authority;
                }
            }
        }
    }

    // Inside a decrypted tunnel the workload was given a certificate for the
    // CONNECT target only: a request for another host must not carry that
    // host's credentials anywhere.
    if (context.decrypted_tunnel && context.target_authority) {
        const std::string tunnel_host = authority_host(*context.target_authority);
        if (!same_host(host, tunnel_host)) {
            refuse(421,
                   "Host HTTP Header '" + host + "' does not match the tunnel's host '" + tunnel_host + "'",
                   context, message);
        }
    }
}

}  // namespace velder::proxy
