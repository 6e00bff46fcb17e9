#pragma once
// AWS instance metadata over IMDSv2, and the EC2 identity step.
//
//   auto token = co_await imds_fetch_token(host);                       // PUT /latest/api/token
//   auto doc = co_await imds_get_with_token(host, *token, "/latest/dynamic/instance-identity/document");
//
// Every request is plain http to "http://" + host + path with a 200 ms
// time-out. Tokens are never cached, stored, logged or put into an error text.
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

inline constexpr std::uint64_t kAwsMetadataTimeoutMs = 200;

// Whether `text` can be a header value: tabs and bytes 32-255 but 127.
bool fits_header_value(std::string_view text);

boost::asio::awaitable<Boxed<std::string>> imds_fetch_token(std::string host);
// Fails unsent with "failed to parse header value" when the token holds a
// byte a header value may not hold.
boost::asio::awaitable<Boxed<std::string>> imds_get_with_token(std::string host, std::string token,
                                                              std::string path);

// The production AWS gathering on a metadata host.
class AwsMetadataGatherer final : public AwsAssessmentGathering {
public:
    explicit AwsMetadataGatherer(std::string host) : host_(std::move(host)) {}
    boost::asio::awaitable<Boxed<AwsEc2Metadata>> fetch_aws_ec2_metadata() override;
    boost::asio::awaitable<Boxed<AwsEcsMetadata>> fetch_aws_ecs_metadata(std::string_view uri) override;

private:
    std::string host_;
};

// The EC2 step: nothing off AWS, the cached value while fresh, nothing while
// the gate holds attempts back; otherwise a fetch, recorded in the gate and
// cached for an hour. Errors are the caller's to log. The seam is by
// reference: callers hold it and co_await this at once.
boost::asio::awaitable<Boxed<std::optional<AwsEc2Metadata>>> ec2_step(std::shared_ptr<AssessmentGatherer> gatherer,
                                                                     AssessmentCache cache,
                                                                     AwsAssessmentGathering& aws);

}  // namespace velder::assessment
