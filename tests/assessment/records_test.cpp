#include "assessment/records.hpp"

#include <gtest/gtest.h>

#include <string>

#include "json/json.hpp"

namespace velder::assessment {
namespace {

TEST(AwsAssessmentJson, PartsAreFlattenedOrLeftOut) {
    const AwsEc2Metadata ec2{"ZG9j", "c2ln"};
    const StsGetCallerIdentityRequestParameters sts{{{"x-amz-date", "d"}}, "us-east-1"};
    struct Case {
        AwsAssessment aws;
        const char* json;
    };
    const Case cases[] = {
        {AwsAssessment{}, "{}"},
        {AwsAssessment{std::nullopt, std::nullopt, std::nullopt, sts},
         R"({"stsGetCallerIdentity":{"headers":{"x-amz-date":"d"},"region":"us-east-1"}})"},
        {AwsAssessment{ec2, std::nullopt, std::nullopt, std::nullopt},
         R"({"instanceIdentityDocument":"ZG9j","instanceIdentityDocumentSignature":"c2ln"})"},
        {AwsAssessment{ec2, std::nullopt, std::nullopt, sts},
         R"({"instanceIdentityDocument":"ZG9j","instanceIdentityDocumentSignature":"c2ln",)"
         R"("stsGetCallerIdentity":{"headers":{"x-amz-date":"d"},"region":"us-east-1"}})"},
        {AwsAssessment{ec2, AwsEcsMetadata{"c", "t"}, AwsLambdaInfo{"arn:x"}, sts},
         R"({"instanceIdentityDocument":"ZG9j","instanceIdentityDocumentSignature":"c2ln",)"
         R"("ecs":{"containerMetadata":"c","taskMetadata":"t"},"lambda":{"arn":"arn:x"},)"
         R"("stsGetCallerIdentity":{"headers":{"x-amz-date":"d"},"region":"us-east-1"}})"},
    };
    for (const auto& c : cases) EXPECT_EQ(json::to_text(c.aws), c.json);
}

TEST(AssessmentsPair, WithoutWorkloadTheWorkloadTextIsEmptyAndThePairLeavesItOut) {
    Assessments a;
    EXPECT_EQ(workload_assessment_json(a), "");
    std::string pair;
    serialize_assessments(a, pair);
    EXPECT_EQ(pair, "{\"agent_assessment\":" + agent_assessment_json(a) + "}");
    EXPECT_EQ(agent_assessment_json(a), serialize_agent_assessment(a.agent_assessment));
}

TEST(AssessmentsPair, WithWorkloadThePairStartsWithIt) {
    Assessments a{WorkloadAssessment{}, base_agent_assessment()};
    EXPECT_EQ(workload_assessment_json(a), R"({"aws":null,"azure":null,"k8s":null,"host":null})");
    std::string pair;
    serialize_assessments(a, pair);
    EXPECT_EQ(pair.rfind(R"({"workload_assessment":{"aws":null,"azure":null,"k8s":null,"host":null},)"
                         R"("agent_assessment":{"velder_version":"1.25.3544",)",
                         0),
              0u)
        << pair;

    Assessments copy = clone_assessments(a);
    copy.workload_assessment->host = HostAssessment{};
    copy.agent_assessment.os->environment["X"] = "y";
    EXPECT_EQ(a, (Assessments{WorkloadAssessment{}, base_agent_assessment()}));
}

TEST(AssessmentsPair, LogFormHidesStsHeaderValuesSignaturesAndTokensOnly) {
    AwsAssessment aws;
    aws.ec2 = AwsEc2Metadata{"doc", "sig"};
    aws.sts_get_caller_identity = StsGetCallerIdentityRequestParameters{{{"x-amz-security-token", "S3ss10n"}}, "r"};
    Assessments a{WorkloadAssessment{}, base_agent_assessment()};
    a.workload_assessment->aws = aws;
    a.agent_assessment.aws = aws;
    a.agent_assessment.gcp = OidcTokenWorkloadAssessment{"jwt"};
    std::string full;
    serialize_assessments(a, full);
    std::string logged;
    serialize_assessments_for_log(a, logged);

    std::string expected = full;
    for (std::string_view secret : {"\"sig\"", "S3ss10n", "\"sig\"", "S3ss10n", "jwt"}) {
        const bool quoted = secret.front() == '"';
        expected.replace(expected.find(secret), secret.size(), quoted ? "\"***REDACTED***\"" : "***REDACTED***");
    }
    EXPECT_EQ(logged, expected);
    EXPECT_NE(full.find("S3ss10n"), std::string::npos);
}

TEST(FetchedRecords, ReadStrictlyWithUnknownKeysSkipped) {
    auto k = json::from_text<KerberosAssessment>(R"({"signature":"s","extra":{"x":[1]},"document":"d"})");
    ASSERT_TRUE(k) << k.error().text();
    EXPECT_EQ(*k, (KerberosAssessment{"d", "s"}));
    EXPECT_EQ(json::from_text<KerberosAssessment>(R"({"document":"d"})").error().text(),
              "missing field `signature` at line 1 column 16");
    EXPECT_EQ(json::from_text<KerberosAssessment>(R"({"Document":"d","document":"d","signature":"s"})").value(),
              (KerberosAssessment{"d", "s"}));

    auto az = json::from_text<AzureAttestedMetadataResponse>(R"({"encoding":"pkcs7","signature":"MII"})");
    ASSERT_TRUE(az);
    EXPECT_EQ(*az, (AzureAttestedMetadataResponse{"pkcs7", "MII"}));
}

TEST(FetchedRecords, EcsCredentialsTokenMayBeNullOrAbsentButNeverTwice) {
    const std::string base = R"("RoleArn":"r","AccessKeyId":"AK","SecretAccessKey":"SK","Expiration":"e")";
    auto absent = json::from_text<EcsContainerCredentials>("{" + base + "}");
    ASSERT_TRUE(absent);
    EXPECT_FALSE(absent->token);
    auto null_token = json::from_text<EcsContainerCredentials>("{" + base + R"(,"Token":null})");
    ASSERT_TRUE(null_token);
    EXPECT_FALSE(null_token->token);
    auto token = json::from_text<EcsContainerCredentials>("{" + base + R"(,"Token":"T"})");
    ASSERT_TRUE(token);
    EXPECT_EQ(token->token, "T");

    auto twice = json::from_text<EcsContainerCredentials>("{" + base + R"(,"Token":null,"Token":"T"})");
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().message(), "duplicate field `Token`");
    EXPECT_FALSE(json::from_text<EcsContainerCredentials>(R"({"RoleArn":"r","AccessKeyId":"AK","SecretAccessKey":1,)"
                                                          R"("Expiration":"e"})"));

    std::string d = json::debug_text(*token);
    EXPECT_EQ(d.find("SK"), std::string::npos) << d;
    EXPECT_EQ(d.find("\"T\""), std::string::npos) << d;
}

}  // namespace
}  // namespace velder::assessment
