#pragma once
// Fake cloud metadata services at their real addresses, for tests that run
// in a network namespace of their own: IMDSv2 with an instance role, Azure
// instance metadata with an attested document, and the ECS container
// credentials endpoint, all plain HTTP on port 80 of the namespace's
// loopback. The secrets they hand out are here so that tests can look for
// them in logs.
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>

#include <date/date.h>
#include <gtest/gtest.h>

#include "assessment/records_platform.hpp"
#include "assessment/sts.hpp"
#include "support/fake_control_plane/https_server.hpp"

namespace velder::support::metadata {

inline constexpr const char* kImdsAddress = "169.254.169.254";
inline constexpr const char* kEcsAddress = "169.254.170.2";
// The environment entry that gives a built agent's metadata requests 30 s
// in place of their production limits of tens of milliseconds, which a loaded
// machine can miss against these fakes.
inline constexpr const char* kTimeLimitVariable = "VELDER_METADATA_TIME_LIMIT_MS";
inline constexpr const char* kLongTimeLimitMs = "30000";
inline constexpr const char* kRoleKeyId = "ASIAFAKEROLEKEY";
inline constexpr const char* kRoleSecret = "fakeRoleSecretKeyForTests0123456789abcd";
inline constexpr const char* kRoleToken = "fakeRoleSessionToken";
inline constexpr const char* kImdsToken = "imds-token-value";
inline constexpr const char* kEc2Document = R"({"instanceId":"i-1"})";
inline constexpr const char* kEc2Signature = "ec2-signature-value";
inline constexpr const char* kEcsRelativeUri = "/v2/credentials/task";
// The Azure document's signature is this followed by the nonce it was asked for.
inline constexpr const char* kAzureSignaturePrefix = "azure-sig-";

// Puts both metadata addresses on the current network namespace's loopback
// (and brings it up). Only ever call inside a namespace the test made.
inline bool add_metadata_addresses() {
    return std::system("ip link set lo up && ip addr replace 169.254.169.254/32 dev lo && "
                       "ip addr replace 169.254.170.2/32 dev lo") == 0;
}

// IMDSv2: the session token, then the identity document and signature, the
// region and the role's credentials, each only with that token.
inline void serve_aws_imds(fakecp::HttpsServer& imds) {
    using fakecp::HttpReply;
    imds.set_handler("PUT", "/latest/api/token",
                     [](const fakecp::HttpRecord&) { return HttpReply::with_status(200, kImdsToken); });
    auto with_token = [](std::string body) {
        return [body](const fakecp::HttpRecord& r) {
            if (r.header("x-aws-ec2-metadata-token") != kImdsToken) return HttpReply::with_status(401);
            return HttpReply::with_status(200, body);
        };
    };
    imds.set_handler("GET", "/latest/dynamic/instance-identity/document", with_token(kEc2Document));
    imds.set_handler("GET", "/latest/dynamic/instance-identity/signature", with_token(kEc2Signature));
    imds.set_handler("GET", "/2024-04-11/meta-data/placement/region", with_token("eu-central-1"));
    imds.set_handler("GET", "/2024-04-11/meta-data/iam/security-credentials", with_token("fake-role"));
    imds.set_handler("GET", "/2024-04-11/meta-data/iam/security-credentials/fake-role",
                     with_token(std::string(R"({"AccessKeyId":")") + kRoleKeyId + R"(","SecretAccessKey":")" +
                                kRoleSecret + R"(","Token":")" + kRoleToken + R"("})"));
}

// Azure instance metadata: the instance document (with Metadata: true) and
// an attested document whose signature names the nonce it was asked with.
inline void serve_azure_imds(fakecp::HttpsServer& imds) {
    using fakecp::HttpReply;
    imds.set_handler("GET", "/metadata/instance", [](const fakecp::HttpRecord& r) {
        return r.header("metadata") == "true" ? HttpReply::json("{}") : HttpReply::with_status(400);
    });
    imds.set_handler("GET", "/metadata/attested/document", [](const fakecp::HttpRecord& r) {
        const auto at = r.target.find("nonce=");
        const std::string nonce = at == std::string::npos ? std::string() : r.target.substr(at + 6, 10);
        return HttpReply::json(std::string(R"({"encoding":"pkcs7","signature":")") + kAzureSignaturePrefix + nonce +
                               R"("})");
    });
}

// The ECS container credentials endpoint at kEcsRelativeUri.
inline void serve_ecs_credentials(fakecp::HttpsServer& ecs) {
    ecs.set_handler("GET", kEcsRelativeUri, [](const fakecp::HttpRecord&) {
        return fakecp::HttpReply::json(std::string(R"({"RoleArn":"arn","AccessKeyId":")") + kRoleKeyId +
                                       R"(","SecretAccessKey":")" + kRoleSecret + R"(","Token":")" + kRoleToken +
                                       R"(","Expiration":"2030-01-01T00:00:00Z"})");
    });
}

// Whether the STS headers are what the fake role's keys sign at their x-amz-date.
inline ::testing::AssertionResult sts_signature_verifies(const assessment::StsGetCallerIdentityRequestParameters& sts) {
    const auto date_header = sts.headers.find("x-amz-date");
    if (date_header == sts.headers.end()) return ::testing::AssertionFailure() << "no x-amz-date";
    std::istringstream date_text(date_header->second);
    date::sys_seconds when;
    date_text >> date::parse("%Y%m%dT%H%M%SZ", when);
    if (date_text.fail()) return ::testing::AssertionFailure() << "unreadable x-amz-date " << date_header->second;
    auto expected = assessment::sign_get_caller_identity(
        assessment::StsSigningCredentials{sts.region, kRoleKeyId, kRoleSecret, kRoleToken}, when);
    if (!expected) return ::testing::AssertionFailure() << expected.error().text;
    if (expected->headers != sts.headers) return ::testing::AssertionFailure() << "the signed headers differ";
    return ::testing::AssertionSuccess();
}

}  // namespace velder::support::metadata
