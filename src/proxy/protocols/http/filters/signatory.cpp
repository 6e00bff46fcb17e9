#include "proxy/protocols/http/filters/signatory.hpp"

#include <vector>

#include "directive/aws_signing.hpp"
#include "logging/line_throttle.hpp"
#include "logging/log.hpp"
#include "credential_resolver/request_signing.hpp"

namespace velder::proxy {

namespace {
constexpr const char* kTarget = "korvel_proxy::protocols::http::filters::signatory";

// Failures here repeat alike for every request (a broken directive, an
// unreachable control plane, a client's odd input): one line per kind a
// second, with the count.
logging::RepeatedLines& failure_lines() {
    static logging::RepeatedLines lines;
    return lines;
}

// The most body a signature is computed over in memory.
constexpr std::size_t kSigningBodyLimit = 64 * 1024 * 1024;

// The URI the signer sees: an origin-form target needs a Host header, else
// the HTTP/2 authority makes it absolute.
std::string signing_uri(const http::RequestHead& head) {
    if (head.target.starts_with('/') && !head.headers.contains("host") && head.authority)
        return head.scheme.value_or("https") + "://" + *head.authority + head.target;
    return head.target;
}

// Signs the request in place; the error text on failure. The request stays
// whole either way: a buffered body is readable again as it arrived. By
// reference: the filter co_awaits this at once on the message's request.
boost::asio::awaitable<tl::expected<void, std::string>> sign_request(http::Request& request,
                                                                     const types::SignatureKindAws& aws) {
    // First: a request that goes on unsigned must not carry the workload's
    // own AWS credentials either.
    credential_resolver::remove_signature_fields(request.head.headers);
    if (credential_resolver::signing_needs_body(request.head.headers, aws) && request.body.present()) {
        auto held = co_await request.body.buffer(kSigningBodyLimit);
        if (!held) co_return tl::make_unexpected("unable to read the request body: " + held.error().text);
        if (!*held) co_return tl::make_unexpected(std::string("request body larger than 64 MiB, not signed"));
    }
    const std::string uri = signing_uri(request.head);
    co_return credential_resolver::sign_http_request(request.head.headers, request.head.method, uri,
                                                     request.body.buffered(), aws);
}
}  // namespace

HttpFilter::Now Signatory::filter_now(HttpFilterContext& context, WorkloadMessage& message) {
    const auto* spec = context.directive && message.request ? http_injection_spec(*context.directive) : nullptr;
    // Signing may wait for the body.
    if (spec && spec->signature) return Now::must_wait;
    VELDER_LOG_DEBUG(kTarget, "Signatory filter start.");
    if (!context.directive || !message.request) return Now::done;
    if (!spec) {
        VELDER_LOG_DEBUG(kTarget, "No HTTP injection filters in the directive.");
    } else {
        VELDER_LOG_DEBUG(kTarget,
                         "No signature kind specified in inject filters, request won't be signed for a specific "
                         "service.");
    }
    return Now::done;
}

boost::asio::awaitable<void> Signatory::filter(HttpFilterContext& context, WorkloadMessage& message) {
    VELDER_LOG_DEBUG(kTarget, "Signatory filter start.");
    if (!context.directive || !message.request) co_return;
    // In the context's directive, which the filter leaves alone.
    const auto* spec = http_injection_spec(*context.directive);
    if (!spec) {
        VELDER_LOG_DEBUG(kTarget, "No HTTP injection filters in the directive.");
        co_return;
    }
    if (!spec->signature) {
        VELDER_LOG_DEBUG(kTarget,
                         "No signature kind specified in inject filters, request won't be signed for a specific "
                         "service.");
        co_return;
    }
    auto resolved = co_await resolve_or_record(context, kTarget);
    if (!resolved) co_return;
    const auto& aws = std::get<types::SignatureKindAws>(*resolved->http_spec()->signature);
    auto signed_request = co_await sign_request(*message.request, aws);
    if (!signed_request) {
        failure_lines().write(logging::Level::error, kTarget,
                              directive::aws_signing_failure_message(aws, signed_request.error()));
        record_injection_failure(context, std::move(signed_request.error()));
        co_return;
    }
    record_injection(context);
}

}  // namespace velder::proxy
