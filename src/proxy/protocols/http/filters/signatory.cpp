#include "proxy/protocols/http/filters/signatory.hpp"

#include <vector>

#include "directive/aws_signing.hpp"
#include "logging/log.hpp"
#include "signing/service_settings.hpp"
#include "signing/signer.hpp"

namespace velder::proxy {

namespace {
constexpr const char* kTarget = "korvel_proxy::protocols::http::filters::signatory";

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
// whole either way: a buffered body is readable again as it arrived.
boost::asio::awaitable<tl::expected<void, std::string>> sign_request(http::Request& request,
                                                                     const types::SignatureKindAws& aws) {
    auto credentials = directive::aws_credentials(aws);
    if (!credentials) co_return tl::make_unexpected(std::string("signing credentials are unresolved"));
    signing::SigningParams params = directive::build_aws_signing_params(aws, *credentials);
    params.settings = signing::signing_settings_for_service(aws.service_name.text);

    auto& headers = request.head.headers;
    headers.remove("x-amz-date");
    headers.remove("x-amz-security-token");
    headers.remove("authorization");

    std::optional<std::string> announced_text;
    if (auto v = headers.get(signing::kContentSha256Header)) announced_text = std::string(*v);
    std::optional<signing::SignableBody> payload = signing::announced_payload(aws.service_name.text, announced_text);
    if (payload) {
        // The signer writes the header itself with the value signed.
        headers.remove(signing::kContentSha256Header);
    } else {
        if (request.body.present()) {
            auto held = co_await request.body.buffer(kSigningBodyLimit);
            if (!held) co_return tl::make_unexpected("unable to read the request body: " + held.error().text);
            if (!*held) co_return tl::make_unexpected(std::string("request body larger than 64 MiB, not signed"));
        }
        payload = signing::SignableBody::bytes(request.body.buffered());
    }

    std::vector<signing::HeaderField> fields;
    fields.reserve(headers.size());
    for (const auto& h : headers) fields.push_back({h.name, h.value});
    const std::string uri = signing_uri(request.head);
    signing::SignableRequest signable{request.head.method, uri, fields, *payload};
    auto signed_output = signing::sign(signable, params);
    if (!signed_output) {
        if (announced_text) headers.set(std::string(signing::kContentSha256Header), *announced_text);
        co_return tl::make_unexpected(signed_output.error().message);
    }
    for (auto& [name, value] : signed_output->headers) headers.set(std::move(name), std::move(value));
    co_return tl::expected<void, std::string>{};
}
}  // namespace

boost::asio::awaitable<void> Signatory::filter(HttpFilterContext& context, WorkloadMessage& message) {
    VELDER_LOG_DEBUG(kTarget, "Signatory filter start.");
    if (!context.directive || !message.request) co_return;
    auto spec = http_injection_spec(*context.directive);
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
        VELDER_LOG_ERROR(kTarget, "{}", directive::aws_signing_failure_message(aws, signed_request.error()));
        record_injection_failure(context, std::move(signed_request.error()));
        co_return;
    }
    record_injection(context);
}

}  // namespace velder::proxy
