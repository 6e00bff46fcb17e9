#include "assessment/azure.hpp"

#include <cstdint>

#include <openssl/rand.h>

#include "assessment/metadata_client.hpp"
#include "json/json.hpp"
#include "logging/log.hpp"

namespace velder::assessment {

namespace asio = boost::asio;

std::string azure_attestation_nonce() {
    constexpr std::uint64_t low = 1'000'000'000ULL;
    constexpr std::uint64_t span = 9'000'000'000ULL;
    // Rejection sampling keeps the draw uniform over the span.
    constexpr std::uint64_t limit = UINT64_MAX - (UINT64_MAX % span);
    for (;;) {
        std::uint64_t draw = 0;
        if (RAND_bytes(reinterpret_cast<unsigned char*>(&draw), sizeof draw) != 1)
            throw std::runtime_error("the system random source failed");
        if (draw < limit) return std::to_string(low + draw % span);
    }
}

std::string azure_attested_document_url(std::string_view host, std::string_view nonce) {
    std::string path = "/metadata/attested/document?nonce={nonce_val}&api-version=2021-02-01";
    const std::string_view placeholder = "{nonce_val}";
    for (auto at = path.find(placeholder); at != std::string::npos; at = path.find(placeholder, at + nonce.size()))
        path.replace(at, placeholder.size(), nonce);
    return "http://" + std::string(host) + path;
}

asio::awaitable<Boxed<AzureAttestedDocument>> AzureMetadataGatherer::fetch_azure_metadata() {
    VELDER_LOG_INFO("korvel_assessment::azure", "Getting Azure assessment.");
    const std::string nonce = azure_attestation_nonce();
    auto url = net::Url::parse(azure_attested_document_url(host_, nonce));
    if (!url) co_return boxed(std::string(net::to_string(url.error())));
    auto request = httpclient::HttpRequest::get(std::move(*url));
    request.headers.append("Metadata", "true");
    auto body = co_await fetch_metadata_text(std::move(request), kAzureMetadataTimeoutMs);
    if (!body) co_return tl::unexpected(std::move(body.error()));
    auto reply = json::from_text<AzureAttestedMetadataResponse>(*body);
    if (!reply) co_return boxed(reply.error().text());
    co_return AzureAttestedDocument{AzureAttestationMetadata{std::move(*reply), nonce}};
}

asio::awaitable<Boxed<std::optional<AzureAttestedDocument>>> azure_step(std::shared_ptr<AssessmentGatherer> gatherer,
                                                                       AssessmentCache cache,
                                                                       AzureAssessmentGathering& azure) {
    const bool on_azure = co_await platform_is_azure(gatherer->platform);
    if (!on_azure) co_return std::nullopt;
    auto cached = co_await cache.azure_attested_metadata.get_unexpired();
    if (cached) co_return std::optional<AzureAttestedDocument>(AzureAttestedDocument{std::move(*cached)});
    const bool due = co_await gatherer->azure_gate.is_due();
    if (!due) co_return std::nullopt;
    VELDER_LOG_INFO("korvel_assessment::gather", "Getting Azure assessment.");
    auto pending = azure.fetch_azure_metadata();
    auto fetched = co_await std::move(pending);
    co_await gatherer->azure_gate.record(fetched.has_value());
    if (!fetched) co_return tl::unexpected(std::move(fetched.error()));
    co_await cache.azure_attested_metadata.store(fetched->attested_document);
    co_return std::optional<AzureAttestedDocument>(std::move(*fetched));
}

}  // namespace velder::assessment
