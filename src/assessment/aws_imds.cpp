#include "assessment/aws_imds.hpp"

#include "assessment/metadata_client.hpp"
#include "logging/log.hpp"
#include "net/base64.hpp"

namespace velder::assessment {

namespace asio = boost::asio;

namespace {

constexpr const char* kAwsTarget = "korvel_assessment::aws";

}  // namespace

bool fits_header_value(std::string_view text) {
    for (unsigned char c : text) {
        if (c == '\t') continue;
        if (c < 32 || c == 127) return false;
    }
    return true;
}

asio::awaitable<Boxed<std::string>> imds_fetch_token(std::string host) {
    auto url = net::Url::parse("http://" + host + "/latest/api/token");
    if (!url) co_return boxed(std::string(net::to_string(url.error())));
    httpclient::HttpRequest request{"PUT", std::move(*url), {}, {}, std::nullopt};
    request.headers.append("X-aws-ec2-metadata-token-ttl-seconds", "120");
    co_return co_await fetch_metadata_text(std::move(request), kAwsMetadataTimeoutMs);
}

asio::awaitable<Boxed<std::string>> imds_get_with_token(std::string host, std::string token, std::string path) {
    auto url = net::Url::parse("http://" + host + path);
    if (!url) co_return boxed(std::string(net::to_string(url.error())));
    auto request = httpclient::HttpRequest::get(std::move(*url));
    if (!fits_header_value(token)) co_return boxed("failed to parse header value");
    request.headers.append("X-aws-ec2-metadata-token", std::move(token));
    co_return co_await fetch_metadata_text(std::move(request), kAwsMetadataTimeoutMs);
}

asio::awaitable<Boxed<AwsEc2Metadata>> AwsMetadataGatherer::fetch_aws_ec2_metadata() {
    VELDER_LOG_INFO(kAwsTarget, "Getting AWS EC2 assessment.");
    const std::string host = host_;
    auto fetch = [&host]() -> asio::awaitable<Boxed<AwsEc2Metadata>> {
        auto token = co_await imds_fetch_token(host);
        if (!token) co_return tl::unexpected(std::move(token.error()));
        auto document = co_await imds_get_with_token(host, *token, "/latest/dynamic/instance-identity/document");
        if (!document) co_return tl::unexpected(std::move(document.error()));
        AwsEc2Metadata metadata;
        metadata.instance_identity_document = net::base64_encode(std::string_view(*document));
        auto signature = co_await imds_get_with_token(host, *token, "/latest/dynamic/instance-identity/signature");
        if (!signature) co_return tl::unexpected(std::move(signature.error()));
        metadata.instance_identity_document_signature = std::move(*signature);
        co_return metadata;
    };
    auto result = co_await fetch();
    if (!result) {
        std::string message = "Failed to get AWS EC2 assessment: " + result.error().text;
        VELDER_LOG_WARN(kAwsTarget, "{}", message);
        co_return boxed(std::move(message));
    }
    co_return result;
}

asio::awaitable<Boxed<AwsEcsMetadata>> AwsMetadataGatherer::fetch_aws_ecs_metadata(std::string_view uri) {
    const std::string base(uri);
    auto get = [](std::string text) -> asio::awaitable<Boxed<std::string>> {
        auto url = net::Url::parse(text);
        if (!url) co_return boxed(std::string(net::to_string(url.error())));
        co_return co_await fetch_metadata_text(httpclient::HttpRequest::get(std::move(*url)), kAwsMetadataTimeoutMs);
    };
    auto container = co_await get(base);
    if (!container) co_return tl::unexpected(std::move(container.error()));
    auto task = co_await get(base + "/task");
    if (!task) co_return tl::unexpected(std::move(task.error()));
    co_return AwsEcsMetadata{std::move(*container), std::move(*task)};
}

asio::awaitable<Boxed<std::optional<AwsEc2Metadata>>> ec2_step(std::shared_ptr<AssessmentGatherer> gatherer,
                                                              AssessmentCache cache, AwsAssessmentGathering& aws) {
    const bool on_aws = co_await current_platform(gatherer->platform);
    if (!on_aws) co_return std::nullopt;
    auto cached = co_await cache.ec2_metadata.get_unexpired();
    if (cached) co_return std::move(cached);
    const bool due = co_await gatherer->ec2_gate.is_due();
    if (!due) co_return std::nullopt;
    VELDER_LOG_INFO("korvel_assessment::gather", "Getting AWS EC2 metadata.");
    auto pending = aws.fetch_aws_ec2_metadata();
    auto fetched = co_await std::move(pending);
    co_await gatherer->ec2_gate.record(fetched.has_value());
    if (!fetched) co_return tl::unexpected(std::move(fetched.error()));
    co_await cache.ec2_metadata.store(*fetched);
    co_return std::optional<AwsEc2Metadata>(std::move(*fetched));
}

}  // namespace velder::assessment
