#include "assessment/sts.hpp"

#include <gtest/gtest.h>

#include <string>

#include "assessment/assessment_test_support.hpp"
#include "support/fake_control_plane/https_server.hpp"

namespace velder::assessment {
namespace {

using namespace std::chrono_literals;
using fakecp::HttpReply;

StsSigningCredentials sample_credentials() {
    return {"us-east-1", "AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", std::nullopt};
}

TEST(StsSigning, SignsThePostWithOnlyTheHeadersSigningAdds) {
    const auto when = std::chrono::sys_days{std::chrono::year{2015} / 8 / 30} + 12h + 36min;
    auto plain = sign_get_caller_identity(sample_credentials(), when);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->region, "us-east-1");
    ASSERT_EQ(plain->headers.size(), 2u);
    EXPECT_EQ(plain->headers.at("x-amz-date"), "20150830T123600Z");
    EXPECT_TRUE(plain->headers.at("authorization").starts_with(
        "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/sts/aws4_request, SignedHeaders=host;x-amz-date, "
        "Signature="));
    auto with_token = sample_credentials();
    with_token.session_token = "token";
    auto signed_token = sign_get_caller_identity(with_token, when);
    ASSERT_TRUE(signed_token);
    EXPECT_EQ(signed_token->headers.at("x-amz-security-token"), "token");
    EXPECT_NE(signed_token->headers.at("authorization").find("host;x-amz-date;x-amz-security-token"), std::string::npos);
}

TEST(StsSigning, InputUnfitForTheRequestIsRefused) {
    for (auto bad : {std::string("us east-1"), std::string("us-east-1\n"), std::string("")}) {
        auto c = sample_credentials();
        c.region = bad;
        EXPECT_EQ(sign_get_caller_identity(c, std::chrono::system_clock::now()).error().text, "Invalid signing params");
    }
    auto c = sample_credentials();
    c.session_token = "a\r\nb";
    EXPECT_EQ(sign_get_caller_identity(c, std::chrono::system_clock::now()).error().text, "Invalid signing params");
    EXPECT_EQ(sts_host("cn-north-1"), "sts.cn-north-1.amazonaws.com.cn");
    EXPECT_EQ(sts_host("eu-west-1"), "sts.eu-west-1.amazonaws.com");
}

TEST(ContainerCredentialsUrl, OnlyContainerEndpointsMayReceiveTheRequest) {
    struct Case {
        std::optional<std::string> relative;
        std::optional<std::string> full;
        std::optional<std::string> url;  // none: refused
    };
    const Case cases[] = {
        {"/v2/creds", "https://x.example/c", "http://169.254.170.2/v2/creds"},
        {"v2/creds", std::nullopt, std::nullopt},
        {std::nullopt, "https://creds.example/c", "https://creds.example/c"},
        {std::nullopt, "http://127.0.0.1:9/c", "http://127.0.0.1:9/c"},
        {std::nullopt, "http://169.254.170.23/c", "http://169.254.170.23/c"},
        {std::nullopt, "http://[fd00:ec2::23]/c", "http://[fd00:ec2::23]/c"},
        {std::nullopt, "http://creds.example/c", std::nullopt},
        {std::nullopt, "http://10.0.0.1/c", std::nullopt},
    };
    for (const auto& c : cases) {
        types::AwsEnvironmentVariablesArgs env;
        env.aws_container_credentials_relative_url = c.relative;
        env.aws_container_credentials_full_url = c.full;
        auto url = container_credentials_url(env);
        EXPECT_EQ(url.has_value(), c.url.has_value()) << c.full.value_or(c.relative.value_or(""));
        if (url && c.url) EXPECT_EQ(*url, *c.url);
    }
    EXPECT_EQ(container_credentials_url({}).error().text,
              "Neither AWS_CONTAINER_CREDENTIALS_RELATIVE_URI nor AWS_CONTAINER_CREDENTIALS_FULL_URI is set");
}

TEST(JsonFields, ExtractOnlyStringMembers) {
    auto v = *json::parse(R"({"a":"x","b":1,"c":null})");
    EXPECT_EQ(extract_json_field(v, "a").value(), "x");
    for (auto key : {"b", "c", "d"}) EXPECT_EQ(extract_json_field(v, key).error().text, "Unable to extract field from JSON.");
    EXPECT_EQ(extract_json_field(*json::parse("[1]"), "a").error().text, "Unable to extract field from JSON.");
}

class StsSourcesTest : public ::testing::Test {
protected:
    test::LongMetadataTimeLimit long_limit;
    void SetUp() override { server.start(); }
    std::string host() const { return "127.0.0.1:" + std::to_string(server.port()); }

    runtime::Runtime rt{{.worker_threads = 2}};
    fakecp::HttpsServer server = fakecp::HttpsServer::plain_http();
};

TEST_F(StsSourcesTest, ContainerCredentialsAndTheirFailures) {
    server.script("GET", "/creds", HttpReply::json(R"({"RoleArn":"r","AccessKeyId":"AK","SecretAccessKey":"SK","Token":null,"Expiration":"e"})"));
    server.script("GET", "/creds", HttpReply::json(R"({"RoleArn":"r","AccessKeyId":"AK","SecretAccessKey":"SK","Token":"T"})"));
    types::AssessmentSettings settings;
    settings.aws_environment_vars.aws_container_credentials_full_url = "http://" + host() + "/creds";
    settings.aws_environment_vars.aws_default_region = "eu-west-1";
    auto first = test::run(rt, fetch_ecs_container_credentials(settings));
    ASSERT_TRUE(first) << first.error().text;
    EXPECT_EQ(first->region, "eu-west-1");
    EXPECT_FALSE(first->session_token);
    auto second = test::run(rt, fetch_ecs_container_credentials(settings));
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().text.starts_with(
        "No metadata for STS role attestation found in ECS Fargate. Reason: missing field `Expiration`"))
        << second.error().text;
    EXPECT_TRUE(second.error().text.ends_with(")"));
    settings.aws_environment_vars.aws_default_region.reset();
    server.script("GET", "/creds", HttpReply::json(R"({"RoleArn":"r","AccessKeyId":"AK","SecretAccessKey":"SK","Expiration":"e"})"));
    EXPECT_EQ(test::run(rt, fetch_ecs_container_credentials(settings)).error().text,
              "No metadata for STS role attestation found in ECS Fargate. Reason: No AWS region found in environment)");
}

TEST_F(StsSourcesTest, InstanceRoleOverImdsV2) {
    server.script("PUT", "/latest/api/token", HttpReply::with_status(200, "tok"));
    server.script("GET", kImdsRegionPath, HttpReply::with_status(200, "ap-south-1"));
    server.script("GET", kImdsSecurityCredentialsPath, HttpReply::with_status(200, "role"));
    server.script("GET", std::string(kImdsSecurityCredentialsPath) + "/role",
                  HttpReply::json(R"({"AccessKeyId":"AK","SecretAccessKey":"SK","Token":"T","Code":"Success"})"));
    auto creds = test::run(rt, fetch_instance_role_credentials(host()));
    ASSERT_TRUE(creds) << creds.error().text;
    EXPECT_EQ(creds->region, "ap-south-1");
    EXPECT_EQ(creds->session_token, "T");
    for (const auto& r : server.requests()) {
        if (r.method == "GET") EXPECT_EQ(r.header("x-aws-ec2-metadata-token"), "tok") << r.path;
    }
    EXPECT_EQ(server.requests("PUT", "/latest/api/token")[0].header("x-aws-ec2-metadata-token-ttl-seconds"), "120");
}

}  // namespace
}  // namespace velder::assessment
