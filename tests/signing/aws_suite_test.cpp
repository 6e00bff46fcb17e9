// Runs every header-signing case of the published AWS SigV4 / SigV4a test suite.
#include <gtest/gtest.h>

#include "net/hex.hpp"
#include "signing/aws_suite_case.hpp"
#include "signing/ecdsa_verify.hpp"
#include "signing/signer.hpp"
#include "signing/sigv4a_key.hpp"

namespace velder::signing {
namespace {

using testing::load_suite_case;
using testing::signed_request_header;
using testing::suite_case_names;
using testing::SuiteCase;

struct Signed {
  SuiteCase c;
  tl::expected<SigningOutput, SigningError> out;
};

Signed sign_case(const std::string& version, const std::string& name) {
  SuiteCase c = load_suite_case(version, name);
  std::vector<HeaderField> headers;
  for (const auto& [n, v] : c.request.headers) headers.push_back({n, v});
  SigningSettings settings;
  settings.path_normalization = c.normalize ? UriPathNormalization::Enabled : UriPathNormalization::Disabled;
  settings.payload_checksum = c.sign_body ? PayloadChecksumHeader::XAmzContentSha256 : PayloadChecksumHeader::None;
  settings.session_token = c.omit_session_token ? SessionTokenMode::Exclude : SessionTokenMode::Include;
  const SigningParams params{
      .version = version == "v4a" ? SignatureVersion::V4a : SignatureVersion::V4,
      .credentials = Credentials(c.access_key_id, c.secret_access_key, c.token),
      .region = c.region,
      .service_name = c.service,
      .time = c.time,
      .settings = settings,
  };
  auto out = sign(SignableRequest{.method = c.request.method,
                                  .uri = c.request.target,
                                  .headers = headers,
                                  .body = SignableBody::bytes(c.request.body)},
                  params);
  return {std::move(c), std::move(out)};
}

std::string output_header(const SigningOutput& out, std::string_view name) {
  for (const auto& [n, v] : out.headers)
    if (n == name) return v;
  return "<absent>";
}

// Every header the suite's signed request gained must be in our output, with its value.
void expect_added_headers(const SuiteCase& c, const SigningOutput& out, bool compare_authorization) {
  const std::string signed_request = c.file("header-signed-request.txt");
  for (const auto* name : {"x-amz-date", "x-amz-security-token", "x-amz-region-set", "x-amz-content-sha256"}) {
    const auto expected = signed_request_header(signed_request, name);
    if (expected) {
      EXPECT_EQ(output_header(out, name), *expected) << name;
    } else {
      EXPECT_EQ(output_header(out, name), "<absent>") << name;
    }
  }
  const auto authorization = signed_request_header(signed_request, "authorization").value();
  if (compare_authorization) {
    EXPECT_EQ(output_header(out, "authorization"), authorization);
  } else {
    // ECDSA signatures differ on every run: compare up to the signature itself.
    const auto prefix = authorization.substr(0, authorization.find("Signature=") + 10);
    EXPECT_EQ(output_header(out, "authorization"), prefix + out.signature);
  }
}

std::string test_name(const ::testing::TestParamInfo<std::string>& info) {
  std::string n = info.param;
  for (char& ch : n)
    if (ch == '-') ch = '_';
  return n;
}

class SigningSuiteV4 : public ::testing::TestWithParam<std::string> {};

TEST_P(SigningSuiteV4, MatchesPublishedCase) {
  const auto [c, out] = sign_case("v4", GetParam());
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->canonical_request, c.file("header-canonical-request.txt"));
  EXPECT_EQ(out->string_to_sign, c.file("header-string-to-sign.txt"));
  EXPECT_EQ(out->signature, c.file("header-signature.txt"));
  expect_added_headers(c, *out, /*compare_authorization=*/true);
}

INSTANTIATE_TEST_SUITE_P(Published, SigningSuiteV4, ::testing::ValuesIn(suite_case_names("v4")), test_name);

class SigningSuiteV4a : public ::testing::TestWithParam<std::string> {};

TEST_P(SigningSuiteV4a, MatchesPublishedCase) {
  const auto [c, out] = sign_case("v4a", GetParam());
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->canonical_request, c.file("header-canonical-request.txt"));
  EXPECT_EQ(out->string_to_sign, c.file("header-string-to-sign.txt"));
  expect_added_headers(c, *out, /*compare_authorization=*/false);

  const std::string key_json = c.file("public-key.json");
  auto field = [&](const std::string& k) {
    const auto at = key_json.find("\"" + k + "\"");
    const auto open = key_json.find('"', key_json.find(':', at) + 1);
    return key_json.substr(open + 1, key_json.find('"', open + 1) - open - 1);
  };
  const std::string px = field("X");
  const std::string py = field("Y");
  EXPECT_TRUE(testing::verify_p256(px, py, out->string_to_sign, out->signature));
  // The published signature over the same text verifies with the same key: the
  // verifier is sound, and our string to sign is the one that was signed.
  EXPECT_TRUE(testing::verify_p256(px, py, out->string_to_sign, c.file("header-signature.txt")));

  auto key = derive_sigv4a_key(c.access_key_id, c.secret_access_key);
  ASSERT_TRUE(key) << key.error();
  const auto pub = (*key)->public_key_uncompressed();
  EXPECT_EQ(net::hex_encode(std::span(pub).subspan(1, 32)), px);
  EXPECT_EQ(net::hex_encode(std::span(pub).subspan(33, 32)), py);
}

INSTANTIATE_TEST_SUITE_P(Published, SigningSuiteV4a, ::testing::ValuesIn(suite_case_names("v4a")), test_name);

TEST(SigningSuite, FixturesArePresent) {
  // Guards against an empty fixture folder turning both suites into no-ops.
  EXPECT_EQ(suite_case_names("v4").size(), 38u);
  EXPECT_EQ(suite_case_names("v4a").size(), 38u);
}

}  // namespace
}  // namespace velder::signing
