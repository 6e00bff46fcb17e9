#pragma once
// The signed, unsent STS GetCallerIdentity request: the headers that signing
// added and the region, for the control plane to send later.
//
// Credentials come from the ECS container endpoint (model ecs_fargate), else
// from AWS_DEFAULT_REGION / AWS_ACCESS_KEY_ID / AWS_SECRET_ACCESS_KEY
// (/ AWS_SESSION_TOKEN), else from the EC2 instance role over IMDSv2.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "assessment/boxed_error.hpp"
#include "assessment/cache.hpp"
#include "assessment/gatherer.hpp"
#include "json/value.hpp"
#include "types/options_assessment.hpp"

namespace velder::assessment {

inline constexpr const char* kImdsApiVersion = "2024-04-11";
inline constexpr const char* kImdsRegionPath = "/2024-04-11/meta-data/placement/region";
inline constexpr const char* kImdsSecurityCredentialsPath = "/2024-04-11/meta-data/iam/security-credentials";
inline constexpr const char* kStsBody = "Action=GetCallerIdentity&Version=2011-06-15";
inline constexpr const char* kContainerCredentialsBase = "http://169.254.170.2";

struct StsSigningCredentials {
    std::string region;
    std::string access_key_id;
    std::string secret_access_key;
    std::optional<std::string> session_token;
};

// The STS step: nothing off AWS or while the gate holds attempts back, the
// cached record while fresh (840 s); errors carry the outer wrapper
// "Unable to generate AWS STS GetCallerIdentity request parameters: ".
boost::asio::awaitable<Boxed<std::optional<StsGetCallerIdentityRequestParameters>>> sts_request_parameters(
    std::shared_ptr<AssessmentGatherer> gatherer, types::AssessmentSettings settings, AssessmentCache cache);

// Errors carry "No metadata for STS role attestation found in ECS Fargate. Reason: " ... ")".
boost::asio::awaitable<Boxed<StsSigningCredentials>> fetch_ecs_container_credentials(
    types::AssessmentSettings settings);
Boxed<StsSigningCredentials> lambda_credentials_from_env();
boost::asio::awaitable<Boxed<StsSigningCredentials>> fetch_instance_role_credentials(std::string host);

Boxed<EcsContainerCredentials> parse_ecs_container_credentials(std::string_view text);
// The member `key` when it is a JSON string; else "Unable to extract field from JSON.".
Boxed<std::string> extract_json_field(const json::Value& value, std::string_view key);

// The container-credentials URL to ask, or why none may be asked: a relative
// URI must start with "/"; a full URI must be https, or http to a loopback
// address, 169.254.170.2, 169.254.170.23 or [fd00:ec2::23] (the answer holds
// a secret key).
Boxed<std::string> container_credentials_url(const types::AwsEnvironmentVariablesArgs& env);

// "sts.<region>.amazonaws.com", ".amazonaws.com.cn" for the cn- regions.
std::string sts_host(std::string_view region);

// Signs POST https://<sts host>/ with the body above, SigV4, service "sts",
// at `when`. Fails with "Invalid signing params" when the region cannot be a
// host label or a key id or token cannot be a header value.
Boxed<StsGetCallerIdentityRequestParameters> sign_get_caller_identity(const StsSigningCredentials& credentials,
                                                                     std::chrono::system_clock::time_point when);

}  // namespace velder::assessment
