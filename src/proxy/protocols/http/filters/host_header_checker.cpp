#include "proxy/protocols/http/filters/host_header_checker.hpp"

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "logging/line_throttle.hpp"
#include "logging/log.hpp"
#include "proxy/protocols/http/filter_chain.hpp"
#include "proxy/protocols/http/filters/context_setter.hpp"
#include "proxy/protocols/http/filters/origin.hpp"
#include "proxy/protocols/http/filters/request_uri.hpp"

namespace velder::proxy {
namespace {

constexpr const char* kLogTarget = "korvel_proxy::protocols::http::filters::host_header_checker";

// A client may send refused requests as fast as it likes: one line per kind
// of refusal a second, with the count.
logging::RepeatedLines& refusal_lines() {
    static logging::RepeatedLines lines;
    return lines;
}

// `kind` is the refusal without what the request named.
void refuse(std::uint16_t status, std::string_view kind, std::string message, HttpFilterContext& context,
            WorkloadMessage& message_) {
    refusal_lines().write(logging::Level::error, kLogTarget, kind, message);
    context.error_message = std::move(message);
    context.severity = directive::EventSeverity::Error;
    build_http_response(status, "", context, message_);
}

// A refusal whose text names nothing the request chose is its own kind.
void refuse(std::uint16_t status, std::string message, HttpFilterContext& context, WorkloadMessage& message_) {
    const std::string kind = message;
    refuse(status, kind, std::move(message), context, message_);
}

// The port an authority reaches for `scheme`: its own, else the scheme's
// (none for a scheme without one).
std::optional<std::uint16_t> effective_port(const HostAndPort& authority, std::string_view scheme) {
    if (authority.port) return authority.port;
    if (const auto named = read_origin_scheme(scheme)) return default_port(*named);
    return std::nullopt;
}

// field_name_equals(name, "host") in place: every request's every field is
// compared. Each byte of "host" is a letter, and only that letter in either
// case has the letter's bits with the case bit set.
bool is_host_name(std::string_view name) noexcept {
    if (name.size() != 4) return false;
    std::uint32_t word;
    std::memcpy(&word, name.data(), sizeof word);
    std::uint32_t host;
    std::memcpy(&host, "host", sizeof host);
    return (word | 0x20202020U) == host;
}

}  // namespace

void HostHeaderChecker::apply(HttpFilterContext& context, WorkloadMessage& message) {
    context.origin.reset();
    if (!message.request) return;
    http::RequestHead& head = message.request->head;
    // Only a decrypted tunnel's requests reach the filters with CONNECT: a
    // tunnel inside it would carry its credentials to whatever it names.
    if (head.method == "CONNECT") {
        refuse(400, "CONNECT inside a tunnel is not forwarded", context, message);
        return;
    }
    // One pass finds the Host and counts them.
    std::size_t hosts = 0;
    const http::Header* host_field = nullptr;
    // Read through a const list: fields reached for change would be checked
    // again when the head is written.
    const http::HeaderList& fields = head.headers;
    for (const auto& field : fields) {
        if (!is_host_name(field.name)) continue;
        if (hosts++ == 0) host_field = &field;
    }
    if (hosts == 0) {
        refusal_lines().write(logging::Level::error, kLogTarget,
                              "Incoming request did not include mandatory Host HTTP header.");
        context.error_message = "Missing Host HTTP Header";
        context.severity = directive::EventSeverity::Error;
        build_http_response(400, "", context, message);
        return;
    }
    // Which of two the next hop would read is anyone's guess: credentials
    // chosen for the first could reach the server the second names.
    if (hosts > 1) {
        refuse(400, "Multiple Host HTTP Headers", "Multiple Host HTTP Headers", context, message);
        return;
    }
    // In place until the rewrite below replaces the field's value, which
    // copies it first.
    std::string_view host_value = host_field->value;
    std::string rewritten_host;  // the Host as received, once rewritten
    // One strict reading decides: a Host that reads one way here and
    // another way to a URI parser or a server could carry the credentials
    // chosen for one host to another.
    auto parsed = parse_host_header(host_value);
    if (!parsed) {
        VELDER_LOG_SPACED(refusal_lines(), logging::Level::error, kLogTarget,
                          "Invalid Host HTTP Header: " + parsed.error(), "Invalid Host HTTP Header {}: {}",
                          quoted_header_value(host_value), parsed.error());
        context.error_message = "Invalid Host HTTP Header";
        context.severity = directive::EventSeverity::Error;
        build_http_response(400, "", context, message);
        return;
    }
    HostAndPort authority = std::move(*parsed);

    // The target's authority (absolute form, HTTP/2 :authority) decides
    // where the request goes; a Host that names another server, by name or
    // by port, leaves two readings of the request's destination. A target
    // that does not read at all has no destination: refused here, before
    // any directive or credential is looked up for it.
    const auto& uri = context.request_target.get(head);
    if (!uri) {
        refuse(400, "Unsupported request target form", "Unsupported request target form", context, message);
        return;
    }
    if (uri->authority) {
        // Authority form outside CONNECT names no path to forward, nor a
        // scheme: refused before a directive is asked for it.
        if (uri->scheme.empty()) {
            refuse(400, "Unsupported request target form", context, message);
            return;
        }
        // HTTP/2's :authority carries no user info at all; an absolute-form
        // target may, and it names no host.
        const bool h2_authority = head.authority && *uri->authority == *head.authority;
        const std::string_view target_text =
            h2_authority ? std::string_view(*uri->authority) : authority_without_userinfo(*uri->authority);
        // Mostly the Host is the target's authority to the byte: then it
        // reads as the same host and port, and nothing is rewritten.
        if (target_text != host_value) {
            auto target = parse_host_header(target_text);
            if (!target) {
                refuse(400, "Invalid request target authority: " + target.error(),
                       "Invalid request target authority " + quoted_header_value(target_text) + ": " + target.error(),
                       context, message);
                return;
            }
            if (!same_host(authority.host, target->host)) {
                refuse(400, "Host HTTP Header does not match the request target's host",
                       "Host HTTP Header '" + authority.host + "' does not match the request target's host '" +
                           target->host + "'",
                       context, message);
                return;
            }
            if (effective_port(authority, uri->scheme) != effective_port(*target, uri->scheme)) {
                refuse(400, "Host HTTP Header does not match the request target's authority",
                       "Host HTTP Header '" + std::string(host_value) +
                           "' does not match the request target's authority '" + std::string(target_text) + "'",
                       context, message);
                return;
            }
            // The next hop reads the Host: it names what the target named.
            rewritten_host.assign(host_value);
            host_value = rewritten_host;
            for (auto& field : head.headers) {
                if (http::field_name_equals(field.name, "host")) field.value = target_text;
            }
            authority = std::move(*target);
        }
    }

    // Inside a decrypted tunnel the workload was given a certificate for the
    // CONNECT target only: a request for another host or port must not carry
    // that host's credentials anywhere. Without a port the request names the
    // tunnel's, the one place it can go.
    std::optional<HostAndPort> tunnel;
    if (context.decrypted_tunnel && context.target_authority) {
        tunnel = parse_host_header(*context.target_authority).value_or(HostAndPort{});
        if (!tunnel->port || !same_host(authority.host, tunnel->host)) {
            refuse(421, "Host HTTP Header does not match the tunnel's host",
                   "Host HTTP Header '" + authority.host + "' does not match the tunnel's host '" +
                       (tunnel->port ? tunnel->host : *context.target_authority) + "'",
                   context, message);
            return;
        }
        if (authority.port && authority.port != tunnel->port) {
            refuse(421, "Host HTTP Header does not match the tunnel's authority",
                   "Host HTTP Header '" + std::string(host_value) + "' does not match the tunnel's authority '" +
                       *context.target_authority + "'",
                   context, message);
            return;
        }
    }
    // The one origin of the request: the directive, the destination and
    // the credentials' check all go by it.
    // The target is as read above: only the Host may have been rewritten.
    auto origin = decide_request_origin(uri, head, std::move(authority), tunnel ? &*tunnel : nullptr);
    if (!origin) {
        refuse(400, "Unsupported scheme", std::move(origin.error()), context, message);
        return;
    }
    context.origin = std::move(*origin);
}

}  // namespace velder::proxy
