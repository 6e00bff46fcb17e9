#include "assessment/sts.hpp"

#include <cstdlib>

#include "assessment/aws_imds.hpp"
#include "assessment/metadata_client.hpp"
#include "json/json.hpp"
#include "json/utf8.hpp"
#include "logging/log.hpp"
#include "net/ip.hpp"
#include "net/url.hpp"
#include "signing/signer.hpp"

namespace velder::assessment {

namespace asio = boost::asio;

namespace {

constexpr const char* kOuterWrapper = "Unable to generate AWS STS GetCallerIdentity request parameters: ";

bool fits_host_label(std::string_view text) {
    if (text.empty() || text.size() > 63 || text.front() == '-' || text.back() == '-') return false;
    for (char c : text) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        if (!ok) return false;
    }
    return true;
}

// A variable of the process environment; absent or not UTF-8 is an error.
Boxed<std::string> env_var(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return boxed(std::string("environment variable not found: ") + name);
    const std::string text(value);
    if (!json::is_valid_utf8(text)) return boxed(std::string("environment variable was not valid unicode: ") + name);
    return text;
}

bool container_host_allowed(const net::Url& url) {
    if (url.scheme() == "https") return true;
    if (url.scheme() != "http" || !url.host()) return false;
    const auto& host = *url.host();
    if (host.kind() == net::HostKind::Ipv4) {
        const auto& a = host.ipv4_address();
        if (a[0] == 127) return true;
        if (a == net::Ipv4Address{169, 254, 170, 2} || a == net::Ipv4Address{169, 254, 170, 23}) return true;
        return false;
    }
    if (host.kind() == net::HostKind::Ipv6) {
        const auto& a = host.ipv6_address();
        const net::IpAddress ip = a;
        if (net::is_loopback(ip)) return true;
        return a == net::Ipv6Address{0xfd, 0x00, 0x0e, 0xc2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x23};
    }
    return host.is_domain() && url.host_str() == "localhost";
}

}  // namespace

std::string sts_host(std::string_view region) {
    std::string host = "sts." + std::string(region) + ".amazonaws.com";
    if (region.starts_with("cn-")) host += ".cn";
    return host;
}

Boxed<StsGetCallerIdentityRequestParameters> sign_get_caller_identity(const StsSigningCredentials& c,
                                                                     std::chrono::system_clock::time_point when) {
    if (!fits_host_label(c.region) || !fits_header_value(c.access_key_id) ||
        (c.session_token && !fits_header_value(*c.session_token))) {
        return boxed("Invalid signing params");
    }
    signing::SigningParams params = signing::build_aws_signing_params(
        signing::SignatureVersion::V4, "sts", c.region,
        signing::Credentials(c.access_key_id, c.secret_access_key, c.session_token));
    params.time = when;
    const std::string uri = "https://" + sts_host(c.region);
    signing::SignableRequest request;
    request.method = "POST";
    request.uri = uri;
    request.body = signing::SignableBody::bytes(kStsBody);
    auto signed_request = signing::sign(request, params);
    if (!signed_request) return boxed("Signing STS request failed");
    StsGetCallerIdentityRequestParameters out;
    for (auto& [name, value] : signed_request->headers) out.headers[name] = value;
    out.region = c.region;
    return out;
}

Boxed<EcsContainerCredentials> parse_ecs_container_credentials(std::string_view text) {
    auto parsed = json::from_text<EcsContainerCredentials>(text);
    if (!parsed) return boxed(parsed.error().text());
    return std::move(*parsed);
}

Boxed<std::string> extract_json_field(const json::Value& value, std::string_view key) {
    if (value.is_object()) {
        if (const auto* member = value.find(key); member != nullptr && member->is_string()) return member->as_string();
    }
    return boxed("Unable to extract field from JSON.");
}

Boxed<std::string> container_credentials_url(const types::AwsEnvironmentVariablesArgs& env) {
    if (env.aws_container_credentials_relative_url) {
        const auto& relative = *env.aws_container_credentials_relative_url;
        if (!relative.starts_with("/"))
            return boxed("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI must start with \"/\"");
        return std::string(kContainerCredentialsBase) + relative;
    }
    if (env.aws_container_credentials_full_url) {
        const auto& full = *env.aws_container_credentials_full_url;
        auto url = net::Url::parse(full);
        if (!url) return boxed(std::string(net::to_string(url.error())));
        if (!container_host_allowed(*url)) {
            return boxed(
                "AWS_CONTAINER_CREDENTIALS_FULL_URI must be https, or http to a loopback or container-credentials "
                "address");
        }
        return full;
    }
    return boxed("Neither AWS_CONTAINER_CREDENTIALS_RELATIVE_URI nor AWS_CONTAINER_CREDENTIALS_FULL_URI is set");
}

asio::awaitable<Boxed<StsSigningCredentials>> fetch_ecs_container_credentials(types::AssessmentSettings settings) {
    auto inner = [&settings]() -> asio::awaitable<Boxed<StsSigningCredentials>> {
        auto url_text = container_credentials_url(settings.aws_environment_vars);
        if (!url_text) co_return tl::unexpected(std::move(url_text.error()));
        auto url = net::Url::parse(*url_text);
        if (!url) co_return boxed(std::string(net::to_string(url.error())));
        auto body = co_await fetch_metadata_text(httpclient::HttpRequest::get(std::move(*url)), kAwsMetadataTimeoutMs);
        if (!body) co_return tl::unexpected(std::move(body.error()));
        auto credentials = parse_ecs_container_credentials(*body);
        if (!credentials) co_return tl::unexpected(std::move(credentials.error()));
        const auto& env = settings.aws_environment_vars;
        const auto& region = env.aws_region ? env.aws_region : env.aws_default_region;
        if (!region) co_return boxed("No AWS region found in environment");
        co_return StsSigningCredentials{*region, std::move(credentials->access_key_id),
                                        std::move(credentials->secret_access_key), std::move(credentials->token)};
    };
    auto result = co_await inner();
    if (!result) {
        co_return boxed("No metadata for STS role attestation found in ECS Fargate. Reason: " + result.error().text +
                        ")");
    }
    co_return result;
}

Boxed<StsSigningCredentials> lambda_credentials_from_env() {
    auto region = env_var("AWS_DEFAULT_REGION");
    if (!region) return tl::unexpected(std::move(region.error()));
    auto key_id = env_var("AWS_ACCESS_KEY_ID");
    if (!key_id) return tl::unexpected(std::move(key_id.error()));
    auto secret = env_var("AWS_SECRET_ACCESS_KEY");
    if (!secret) return tl::unexpected(std::move(secret.error()));
    auto token = env_var("AWS_SESSION_TOKEN");
    return StsSigningCredentials{std::move(*region), std::move(*key_id), std::move(*secret),
                                 token ? std::optional<std::string>(std::move(*token)) : std::nullopt};
}

asio::awaitable<Boxed<StsSigningCredentials>> fetch_instance_role_credentials(std::string host) {
    auto token = co_await imds_fetch_token(host);
    if (!token) co_return tl::unexpected(std::move(token.error()));
    auto region = co_await imds_get_with_token(host, *token, kImdsRegionPath);
    if (!region) co_return tl::unexpected(std::move(region.error()));
    auto listing = co_await imds_get_with_token(host, *token, kImdsSecurityCredentialsPath);
    if (!listing) co_return tl::unexpected(std::move(listing.error()));
    auto document =
        co_await imds_get_with_token(host, *token, std::string(kImdsSecurityCredentialsPath) + "/" + *listing);
    if (!document) co_return tl::unexpected(std::move(document.error()));
    auto value = json::parse(*document);
    if (!value) co_return boxed(value.error().text());
    auto key_id = extract_json_field(*value, "AccessKeyId");
    if (!key_id) co_return tl::unexpected(std::move(key_id.error()));
    auto secret = extract_json_field(*value, "SecretAccessKey");
    if (!secret) co_return tl::unexpected(std::move(secret.error()));
    auto session = extract_json_field(*value, "Token");
    if (!session) co_return tl::unexpected(std::move(session.error()));
    co_return StsSigningCredentials{std::move(*region), std::move(*key_id), std::move(*secret), std::move(*session)};
}

asio::awaitable<Boxed<std::optional<StsGetCallerIdentityRequestParameters>>> sts_request_parameters(
    std::shared_ptr<AssessmentGatherer> gatherer, types::AssessmentSettings settings, AssessmentCache cache) {
    const bool on_aws = co_await current_platform(gatherer->platform);
    if (!on_aws) co_return std::nullopt;
    auto cached = co_await cache.sts_parameters.get_unexpired();
    if (cached) co_return std::move(cached);
    const bool due = co_await gatherer->sts_gate.is_due();
    if (!due) co_return std::nullopt;
    VELDER_LOG_INFO("korvel_assessment::gather", "Getting AWS STS request parameters.");

    Boxed<StsSigningCredentials> credentials = boxed("");
    if (settings.velder_deployment_model == types::VelderDeploymentModel::EcsFargate) {
        credentials = co_await fetch_ecs_container_credentials(settings);
    } else {
        credentials = lambda_credentials_from_env();
        if (!credentials) credentials = co_await fetch_instance_role_credentials(gatherer->aws_metadata_host);
    }
    Boxed<StsGetCallerIdentityRequestParameters> signed_parameters =
        credentials ? sign_get_caller_identity(*credentials, std::chrono::system_clock::now())
                    : Boxed<StsGetCallerIdentityRequestParameters>(tl::unexpected(std::move(credentials.error())));
    co_await gatherer->sts_gate.record(signed_parameters.has_value());
    if (!signed_parameters) co_return boxed(kOuterWrapper + signed_parameters.error().text);
    co_await cache.sts_parameters.store(*signed_parameters);
    co_return std::optional<StsGetCallerIdentityRequestParameters>(std::move(*signed_parameters));
}

}  // namespace velder::assessment
