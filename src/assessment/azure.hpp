#pragma once
// The Azure attested document for a fresh ten-digit nonce, and its step.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "assessment/boxed_error.hpp"
#include "assessment/cache.hpp"
#include "assessment/gatherer.hpp"
#include "assessment/seams.hpp"

namespace velder::assessment {

inline constexpr std::uint64_t kAzureMetadataTimeoutMs = 50;

// Uniform in [1000000000, 10000000000) from a CSPRNG: always ten digits.
std::string azure_attestation_nonce();
// "http://" + host + "/metadata/attested/document?nonce=" + nonce + "&api-version=2021-02-01".
std::string azure_attested_document_url(std::string_view host, std::string_view nonce);

// The production Azure gathering on a metadata host.
class AzureMetadataGatherer final : public AzureAssessmentGathering {
public:
    explicit AzureMetadataGatherer(std::string host) : host_(std::move(host)) {}
    boost::asio::awaitable<Boxed<AzureAttestedDocument>> fetch_azure_metadata() override;

private:
    std::string host_;
};

// The Azure step: nothing off Azure or while the gate holds attempts back,
// the cached document (nonce included) while fresh; otherwise a fetch,
// recorded and cached for an hour. Errors are the caller's to log. The seam
// is by reference: callers hold it and co_await this at once.
boost::asio::awaitable<Boxed<std::optional<AzureAttestedDocument>>> azure_step(
    std::shared_ptr<AssessmentGatherer> gatherer, AssessmentCache cache, AzureAssessmentGathering& azure);

}  // namespace velder::assessment
