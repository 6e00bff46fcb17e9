#include <gtest/gtest.h>

#include <string>

#include "json/json.hpp"
#include "types/signing_record.hpp"

namespace velder::types {
namespace {

const std::string kInner =
    R"("version":"4","serviceName":"execute-api","region":"us-east-1","accessKeyId":"$AK","secretAccessKey":"$SK","sessionToken":"$ST")";

json::Result<SignatureKind> read(const std::string& text) { return json::from_text<SignatureKind>(text); }

TEST(SignatureKind, ObjectAndArrayFormsReadAlike) {
    auto obj = read(R"({"aws":{)" + kInner + R"(,"unknown":[1,{"x":null}]}})");
    ASSERT_TRUE(obj) << obj.error().text();
    const auto& aws = std::get<SignatureKindAws>(*obj);
    EXPECT_EQ(aws.version, AwsSignatureVersion::V4);
    EXPECT_EQ(aws.service_name.text, "execute-api");
    EXPECT_EQ(aws.region, "us-east-1");
    EXPECT_EQ(aws.access_key_id, Variable::unresolved("$AK"));
    EXPECT_EQ(aws.session_token, Variable::unresolved("$ST"));

    auto arr = read(R"({"aws":["4","execute-api","us-east-1","$AK","$SK","$ST"]})");
    ASSERT_TRUE(arr) << arr.error().text();
    EXPECT_EQ(*arr, *obj);

    auto literal = read(R"({"aws":{"version":{"4a":null},"serviceName":"","region":"*","accessKeyId":"AKID",)"
                        R"("secretAccessKey":"s","sessionToken":""}})");
    ASSERT_TRUE(literal) << literal.error().text();
    const auto& lit = std::get<SignatureKindAws>(*literal);
    EXPECT_EQ(lit.version, AwsSignatureVersion::V4a);
    EXPECT_TRUE(lit.access_key_id.is_resolved());
    EXPECT_TRUE(lit.session_token.is_resolved());
}

TEST(SignatureKind, Rejections) {
    struct Case {
        std::string text;
        std::string error;
    };
    const Case cases[] = {
        {R"("aws")", "invalid type: unit variant, expected struct variant at line 1 column 5"},
        {R"("gcp")", "unknown variant, expected `aws` at line 1 column 5"},
        {R"({"gcp":{}})", "unknown variant, expected `aws` at line 1 column 7"},
        {"5", "invalid type: integer `5`, expected enum SignatureKind at line 1 column 1"},
        {R"({"aws":{)" + kInner + R"(},"x":1})", "expected `}` at line 1 column 141"},
        {R"({"aws":"x"})", "invalid type: string, expected struct variant SignatureKind::Aws at line 1 column 10"},
        {R"({"aws":{"version":"4","serviceName":"s","region":"r","accessKeyId":"a","secretAccessKey":"b"}})",
         "missing field `sessionToken` at line 1 column 93"},
        {R"({"aws":{"version":"4","serviceName":"s","accessKeyId":"a","secretAccessKey":"b"}})",
         "missing field `region` at line 1 column 80"},
        {R"({"aws":{"version":"4","version":"4"}})", "duplicate field `version` at line 1 column 32"},
        {R"({"aws":{"version":"V4"}})", "unknown variant, expected `4` or `4a` at line 1 column 22"},
        {R"({"aws":{"version":" 4"}})", "unknown variant, expected `4` or `4a` at line 1 column 22"},
        {R"({"aws":{"version":4}})", "invalid type: integer `4`, expected enum AwsSignatureVersion at line 1 column 19"},
        {R"({"aws":{"serviceName":5}})", "invalid type: integer `5`, expected tuple struct ServiceName at line 1 column 23"},
        {R"({"aws":{"accessKeyId":null}})", "invalid type: null, expected a string at line 1 column 26"},
        {R"({"aws":["4","s","r","a","b"]})",
         "invalid length 5, expected struct variant SignatureKind::Aws with 6 elements at line 1 column 28"},
        {R"({"aws":["4","s","r","a","b","c","d"]})",
         "invalid length 7, expected struct variant SignatureKind::Aws with 6 elements at line 1 column 36"},
    };
    for (const auto& c : cases) {
        auto r = read(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().text(), c.error) << c.text;
    }
}

TEST(SignatureKind, DebugFormShowsReferencesOnly) {
    auto k = read(R"({"aws":["4a","s3","us-east-1","AKIDLITERAL","$SK","$ST"]})");
    ASSERT_TRUE(k);
    EXPECT_EQ(json::debug_text(*k),
              R"(Aws { version: V4a, service_name: ServiceName("s3"), region: "us-east-1", )"
              R"(access_key_id: Resolved(**REDACTED**), secret_access_key: Unresolved($SK), )"
              R"(session_token: Unresolved($ST) })");
    EXPECT_EQ(fmt_aws_signature_version(AwsSignatureVersion::V4), "V4");
    EXPECT_EQ(fmt_aws_signature_version(AwsSignatureVersion::V4a), "V4a");
}

}  // namespace
}  // namespace velder::types
