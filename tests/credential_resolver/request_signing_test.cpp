// Signing a request's header fields: the workload's signature fields are
// replaced, fields whose values are not visible ASCII go on unsigned.
#include <gtest/gtest.h>

#include "credential_resolver/request_signing.hpp"

namespace velder::credential_resolver {
namespace {

types::SignatureKindAws aws(types::AwsSignatureVersion version = types::AwsSignatureVersion::V4) {
    types::SignatureKindAws a;
    a.version = version;
    a.service_name.text = "execute-api";
    a.region = "us-east-1";
    a.access_key_id = types::Variable::resolved("AKIDEXAMPLE");
    a.secret_access_key = types::Variable::resolved("secret");
    a.session_token = types::Variable::resolved("TOKEN");
    return a;
}

std::string signed_headers(const http::HeaderList& headers) {
    const std::string auth(headers.get("authorization").value_or(""));
    const auto at = auth.find("SignedHeaders=");
    if (at == std::string::npos) return "<none in " + auth + ">";
    return auth.substr(at + 14, auth.find(',', at) - at - 14);
}

TEST(RequestSigning, ResignsAndLeavesExactlyOneOfEachSignatureHeader) {
    for (auto version : {types::AwsSignatureVersion::V4, types::AwsSignatureVersion::V4a}) {
        http::HeaderList headers = {{"Host", "api.example.com"},
                                    {"Authorization", "AWS4-HMAC-SHA256 old"},
                                    {"X-Amz-Date", "20000101T000000Z"},
                                    {"x-amz-security-token", "old-token"},
                                    {"X-Amz-Security-Token", "placeholder"},
                                    {"X-Amz-Region-Set", "stale"},
                                    {"Accept", "*/*"}};
        auto out = sign_http_request(headers, "GET", "https://api.example.com/prod/items?id=1", "", aws(version));
        ASSERT_TRUE(out) << out.error();
        ASSERT_EQ(headers.count("authorization"), 1u);
        EXPECT_TRUE(headers.get("authorization")->starts_with("AWS4-"));
        ASSERT_EQ(headers.count("x-amz-date"), 1u);
        EXPECT_NE(headers.get("x-amz-date"), "20000101T000000Z");
        EXPECT_EQ(headers.get_all("x-amz-security-token"), std::vector<std::string_view>{"TOKEN"});
        if (version == types::AwsSignatureVersion::V4a) {
            EXPECT_EQ(headers.get_all("x-amz-region-set"), std::vector<std::string_view>{"us-east-1"});
        }
        EXPECT_EQ(headers.get_all("accept"), std::vector<std::string_view>{"*/*"});
    }
}

// Only tab and 0x20 to 0x7E are offered to the signer; the other fields
// stay on the request as they were.
TEST(RequestSigning, FieldsThatAreNotVisibleAsciiGoOnUnsigned) {
    http::HeaderList headers = {{"Host", "h"},
                                {"X-Name", "caf\xC3\xA9"},
                                {"X-Del", "a\x7f"},
                                {"X-Plain", "ok\tvalue ~"},
                                {"X-Latin", "\xE9t\xE9"}};
    auto out = sign_http_request(headers, "POST", "https://h/", "{}", aws());
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(signed_headers(headers), "host;x-amz-date;x-amz-security-token;x-plain");
    EXPECT_EQ(headers.get("x-name"), "caf\xC3\xA9");
    EXPECT_EQ(headers.get("x-del"), "a\x7f");
    EXPECT_EQ(headers.get("x-latin"), "\xE9t\xE9");
}

TEST(RequestSigning, FailureStillDropsOldSignatureHeaders) {
    http::HeaderList headers = {{"Authorization", "old"}, {"X-Amz-Date", "old"}, {"x-amz-security-token", "old"}};
    auto out = sign_http_request(headers, "GET", "not a uri", "", aws());
    ASSERT_FALSE(out);
    EXPECT_TRUE(headers.empty());
}

}  // namespace
}  // namespace velder::credential_resolver
