#include <gtest/gtest.h>

#include "signing/header_list_signing.hpp"

namespace velder::signing {
namespace {

SigningParams params(SignatureVersion version = SignatureVersion::V4) {
  return SigningParams{
      .version = version,
      .credentials = Credentials("AKIDEXAMPLE", "secret", std::string("TOKEN")),
      .region = "us-east-1",
      .service_name = "execute-api",
      .time = std::chrono::system_clock::from_time_t(1440938160),
      .settings = {},
  };
}

std::vector<std::string> values_of(const HeaderList& headers, std::string_view lower_name) {
  std::vector<std::string> out;
  for (const auto& [n, v] : headers) {
    std::string l = n;
    for (char& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (l == lower_name) out.push_back(v);
  }
  return out;
}

TEST(SigningHeaderList, ResignsAndLeavesExactlyOneOfEachSignatureHeader) {
  for (auto version : {SignatureVersion::V4, SignatureVersion::V4a}) {
    HeaderList headers = {{"Host", "api.example.com"},
                          {"Authorization", "AWS4-HMAC-SHA256 old"},
                          {"X-Amz-Date", "20000101T000000Z"},
                          {"x-amz-security-token", "old-token"},
                          {"X-Amz-Security-Token", "placeholder"},
                          {"X-Amz-Region-Set", "stale"},
                          {"Accept", "*/*"}};
    auto out = sign_header_list("GET", "https://api.example.com/prod/items?id=1", headers, SignableBody::bytes({}),
                                params(version));
    ASSERT_TRUE(out) << out.error();
    ASSERT_EQ(values_of(headers, "authorization").size(), 1u);
    EXPECT_EQ(values_of(headers, "authorization")[0].rfind("AWS4-", 0), 0u);
    EXPECT_EQ(values_of(headers, "x-amz-date"), std::vector<std::string>{"20150830T123600Z"});
    EXPECT_EQ(values_of(headers, "x-amz-security-token"), std::vector<std::string>{"TOKEN"});
    if (version == SignatureVersion::V4a) {
      EXPECT_EQ(values_of(headers, "x-amz-region-set"), std::vector<std::string>{"us-east-1"});
    }
    EXPECT_EQ(values_of(headers, "accept"), std::vector<std::string>{"*/*"});
  }
}

TEST(SigningHeaderList, NonAsciiValueIsSentButNotSigned) {
  HeaderList headers = {{"Host", "h"}, {"X-Name", "caf\xC3\xA9"}, {"X-Plain", "ok\tvalue"}};
  auto out = sign_header_list("POST", "https://h/", headers, SignableBody::bytes("{}"), params());
  ASSERT_TRUE(out);
  EXPECT_EQ(out->signed_headers, "host;x-amz-date;x-amz-security-token;x-plain");
  EXPECT_EQ(values_of(headers, "x-name"), std::vector<std::string>{"caf\xC3\xA9"});
}

TEST(SigningHeaderList, FailureStillDropsOldSignatureHeaders) {
  HeaderList headers = {{"Authorization", "old"}, {"X-Amz-Date", "old"}};
  auto out = sign_header_list("GET", "not a uri", headers, SignableBody::bytes({}), params());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, SigningError::Kind::InvalidRequest);
  EXPECT_TRUE(headers.empty());
}

}  // namespace
}  // namespace velder::signing
