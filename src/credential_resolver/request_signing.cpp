#include "credential_resolver/request_signing.hpp"

#include <optional>
#include <vector>

#include "directive/aws_signing.hpp"
#include "signing/service_settings.hpp"
#include "signing/signable_header.hpp"
#include "signing/signer.hpp"

namespace velder::credential_resolver {

namespace {
std::optional<std::string> announced_hash(const http::HeaderList& headers) {
    auto v = headers.get(signing::kContentSha256Header);
    return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
}
}  // namespace

void remove_signature_fields(http::HeaderList& headers) {
    headers.remove("x-amz-date");
    headers.remove("x-amz-security-token");
    headers.remove("authorization");
}

bool signing_needs_body(const http::HeaderList& headers, const types::SignatureKindAws& aws) {
    return !signing::announced_payload(aws.service_name.text, announced_hash(headers));
}

tl::expected<void, std::string> sign_http_request(http::HeaderList& headers, std::string_view method,
                                                  std::string_view uri, std::string_view body,
                                                  const types::SignatureKindAws& aws) {
    auto credentials = directive::aws_credentials(aws);
    if (!credentials) return tl::make_unexpected(std::string("signing credentials are unresolved"));
    signing::SigningParams params = directive::build_aws_signing_params(aws, *credentials);
    params.settings = signing::signing_settings_for_service(aws.service_name.text);

    remove_signature_fields(headers);
    const std::optional<std::string> announced = announced_hash(headers);
    auto payload = signing::announced_payload(aws.service_name.text, announced);
    // The signer writes the announced hash back itself, as signed.
    if (payload) headers.remove(signing::kContentSha256Header);

    std::vector<signing::HeaderField> fields;
    fields.reserve(headers.size());
    for (const auto& h : headers) {
        if (signing::is_signable_header_value(h.value)) fields.push_back({h.name, h.value});
    }
    signing::SignableRequest signable{method, uri, fields, payload ? *payload : signing::SignableBody::bytes(body)};
    auto out = signing::sign(signable, params);
    if (!out) {
        if (announced) headers.set(std::string(signing::kContentSha256Header), *announced);
        return tl::make_unexpected(out.error().message);
    }
    for (auto& [name, value] : out->headers) headers.set(std::move(name), std::move(value));
    return {};
}

}  // namespace velder::credential_resolver
