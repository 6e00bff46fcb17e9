#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "directive/aws_signing.hpp"
#include "signing/signer.hpp"

namespace velder::directive {
namespace {

types::SignatureKindAws settings(types::AwsSignatureVersion v) {
    types::SignatureKindAws aws;
    aws.version = v;
    aws.service_name = {"execute-api"};
    aws.region = "*";
    aws.access_key_id = types::variable_from_text("$AK");
    aws.secret_access_key = types::variable_from_text("$SK");
    aws.session_token = types::variable_from_text("$ST");
    return aws;
}

TEST(AwsSigning, ResolvedSettingsSignARequest) {
    auto aws = settings(types::AwsSignatureVersion::V4a);
    EXPECT_FALSE(aws_credentials(aws)) << "references are not credentials";

    std::vector<types::ReceivedCredential> received{{"AK", "AKIDEXAMPLE"}, {"SK", "secret"}, {"ST", "token"}};
    ASSERT_TRUE(types::resolve_variable(aws.access_key_id, received));
    ASSERT_TRUE(types::resolve_variable(aws.secret_access_key, received));
    ASSERT_TRUE(types::resolve_variable(aws.session_token, received));
    auto creds = aws_credentials(aws);
    ASSERT_TRUE(creds);
    EXPECT_EQ(creds->provider_name(), "korvel-provider");
    EXPECT_EQ(creds->session_token(), "token");

    const auto params = build_aws_signing_params(aws, *creds);
    EXPECT_EQ(params.version, signing::SignatureVersion::V4a);
    EXPECT_EQ(params.region, "*");
    EXPECT_EQ(params.service_name, "execute-api");

    const signing::HeaderField headers[] = {{"host", "api.example.com"}};
    auto out = signing::sign({"GET", "https://api.example.com/", headers}, params);
    ASSERT_TRUE(out) << out.error().message;
    bool region_set = false;
    for (const auto& [name, value] : out->headers) region_set |= name == "x-amz-region-set" && value == "*";
    EXPECT_TRUE(region_set);
}

TEST(AwsSigning, FailureMessage) {
    EXPECT_EQ(aws_signing_failure_message(settings(types::AwsSignatureVersion::V4), "bad"),
              "Error signing for execute-api V4: bad");
    EXPECT_EQ(to_signing_version(types::AwsSignatureVersion::V4), signing::SignatureVersion::V4);
}

}  // namespace
}  // namespace velder::directive
