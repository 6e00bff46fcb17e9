#include "assessment/agent_assessment.hpp"

#include <gtest/gtest.h>

#include <string>

#include "json/json.hpp"

namespace velder::assessment {
namespace {

TEST(AgentAssessmentJson, DefaultRecordWritesEveryKeyWithNulls) {
    EXPECT_EQ(serialize_agent_assessment(AgentAssessment{}),
              R"({"velder_version":"1.25.3544","aws":null,"azure":null,"k8s":null,"os":null,"korvelZarv":null,)"
              R"("github":null,"gitlab":null,"gcp":null,"terraform":null,"oidc":null,"version":"1.0.0"})");
}

TEST(AgentAssessmentJson, NothingGatheredStillHasOsAndKorvelZarvObjects) {
    EXPECT_EQ(serialize_agent_assessment(base_agent_assessment()),
              R"({"velder_version":"1.25.3544","aws":null,"azure":null,"k8s":null,"os":{"environment":{}},)"
              R"("korvelZarv":{"kerberos":null},"github":null,"gitlab":null,"gcp":null,"terraform":null,)"
              R"("oidc":null,"version":"1.0.0"})");
}

AgentAssessment full_agent_assessment() {
    AgentAssessment a = base_agent_assessment();
    AwsAssessment aws;
    aws.ec2 = AwsEc2Metadata{"ZG9j", "sig"};
    aws.sts_get_caller_identity = StsGetCallerIdentityRequestParameters{
        {{"x-amz-security-token", "S3ss10n"}, {"authorization", "AWS4"}, {"x-amz-date", "20240101T000000Z"}},
        "eu-west-1"};
    a.aws = aws;
    a.azure = AzureAttestedDocument{AzureAttestationMetadata{AzureAttestedMetadataResponse{"pkcs7", "MIIx"}, "0123"}};
    a.k8s = json::Value(json::Value::Object{{"configmap", json::Value(json::Value::Object{{"m", json::Value()}})}});
    a.os->environment = {{"KORVEL_RESOURCE_SET_ID", "rs"}, {"CLIENT_WORKLOAD_ID", "cw"}};
    a.korvel_zarv->kerberos = KerberosAssessment{"d", "s"};
    a.github = OidcTokenWorkloadAssessment{"gh"};
    a.oidc = OidcTokenWorkloadAssessment{"o"};
    return a;
}

TEST(AgentAssessmentJson, FullRecordInDeclaredOrderWithSortedMaps) {
    EXPECT_EQ(serialize_agent_assessment(full_agent_assessment()),
              R"({"velder_version":"1.25.3544",)"
              R"("aws":{"instanceIdentityDocument":"ZG9j","instanceIdentityDocumentSignature":"sig",)"
              R"("stsGetCallerIdentity":{"headers":{"authorization":"AWS4","x-amz-date":"20240101T000000Z",)"
              R"("x-amz-security-token":"S3ss10n"},"region":"eu-west-1"}},)"
              R"("azure":{"attested_document":{"encoding":"pkcs7","signature":"MIIx","nonce":"0123"}},)"
              R"("k8s":{"configmap":{"m":null}},)"
              R"("os":{"environment":{"CLIENT_WORKLOAD_ID":"cw","KORVEL_RESOURCE_SET_ID":"rs"}},)"
              R"("korvelZarv":{"kerberos":{"document":"d","signature":"s"}},)"
              R"("github":{"identityToken":"gh"},"gitlab":null,"gcp":null,"terraform":null,)"
              R"("oidc":{"identityToken":"o"},"version":"1.0.0"})");
}

TEST(AgentAssessmentJson, AppendsToTheGivenBuffer) {
    std::string out = "{\"agent_assessment\":";
    serialize_agent_assessment(AgentAssessment{}, out);
    EXPECT_EQ(out.rfind("{\"agent_assessment\":{\"velder_version\":", 0), 0u);
    EXPECT_EQ(out.back(), '}');
}

TEST(AgentAssessmentJson, MapKeysAreByteOrderedAndTextsEscapedExactly) {
    AgentAssessment a = base_agent_assessment();
    a.os->environment = {{"alpha", "\t\n\"\\\x01/"}, {"Zeta", "\x7f\xc3\xa9\b\f\r"}, {"ZETA", ""}, {"\xc3\xa9", "x"}};
    std::string text = serialize_agent_assessment(a);
    EXPECT_NE(text.find("{\"ZETA\":\"\",\"Zeta\":\"\x7f\xc3\xa9\\b\\f\\r\",\"alpha\":\"\\t\\n\\\"\\\\\\u0001/\","
                        "\"\xc3\xa9\":\"x\"}}"),
              std::string::npos)
        << text;
}

TEST(AgentAssessmentJson, CloneIsIndependent) {
    AgentAssessment a = full_agent_assessment();
    AgentAssessment b = clone_agent_assessment(a);
    EXPECT_EQ(a, b);
    b.os->environment["NEW"] = "v";
    b.k8s.as_object().clear();
    b.aws->sts_get_caller_identity->headers.clear();
    EXPECT_EQ(serialize_agent_assessment(a), serialize_agent_assessment(full_agent_assessment()));
}

TEST(AgentAssessmentDebug, NamesTheRecordAndHidesTokensAndHeaderValues) {
    std::string d = json::debug_text(full_agent_assessment());
    EXPECT_EQ(d.rfind("AgentAssessment { velder_version: \"1.25.3544\", aws: Some(AwsAssessment {", 0), 0u) << d;
    EXPECT_NE(d.find("\"x-amz-security-token\": ***REDACTED***"), std::string::npos) << d;
    EXPECT_EQ(d.find("S3ss10n"), std::string::npos) << d;
    EXPECT_EQ(d.find("\"gh\""), std::string::npos) << d;
    EXPECT_NE(d.find("korvel_zarv: Some(KorvelZarvAssessment { kerberos: Some("), std::string::npos) << d;
}

}  // namespace
}  // namespace velder::assessment
