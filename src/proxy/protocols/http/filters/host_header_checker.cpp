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

}  // namespace

boost::asio::awaitable<void> HostHeaderChecker::filter(HttpFilterContext& context, WorkloadMessage& message) {
    if (!message.request) co_return;
    const http::RequestHead& head = message.request->head;
    const auto host_value = head.headers.get("host");
    if (!host_value) {
        VELDER_LOG_ERROR(kLogTarget, "Incoming request did not include mandatory Host HTTP header.");
        context.error_message = "Missing Host HTTP Header";
        context.severity = directive::EventSeverity::Error;
        build_http_response(400, "", context, message);
        co_return;
    }
    // A Host that is not text cannot name a destination: the destination
    // filter answers it.
    if (!is_visible_header_text(*host_value)) co_return;
    const std::string host = host_of_host_header(*host_value);

    // The destination follows the Host, the event names the target's
    // authority: they must be one server.
    if (const auto uri = request_uri(head); uri && uri->authority) {
        const std::string target_host = authority_host(*uri->authority);
        if (!same_host(host, target_host)) {
            refuse(400,
                   "Host HTTP Header '" + host + "' does not match the request target's host '" + target_host + "'",
                   context, message);
            co_return;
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
    co_return;
}

}  // namespace velder::proxy
