// Behaviour of the signer beyond the published suite: the encoding choices,
// the headers it adds or leaves out, and the requests it refuses.
#include <gtest/gtest.h>

#include <sstream>

#include "signing/signer.hpp"

namespace velder::signing {
namespace {

const auto kTime = std::chrono::system_clock::from_time_t(1440938160);  // 2015-08-30T12:36:00Z

SigningParams params(SignatureVersion version = SignatureVersion::V4,
                     std::optional<std::string> token = std::nullopt) {
  return SigningParams{
      .version = version,
      .credentials = Credentials("AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", std::move(token)),
      .region = "us-east-1",
      .service_name = "service",
      .time = kTime,
      .settings = {},
  };
}

tl::expected<SigningOutput, SigningError> sign_simple(std::string_view method, std::string_view uri,
                                                      std::vector<HeaderField> headers = {},
                                                      const SigningParams& p = params(),
                                                      SignableBody body = SignableBody::bytes({})) {
  return sign(SignableRequest{.method = method, .uri = uri, .headers = headers, .body = body}, p);
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

std::string header_of(const SigningOutput& out, std::string_view name) {
  for (const auto& [n, v] : out.headers)
    if (n == name) return v;
  return "<absent>";
}

TEST(SigningCanonical, UriAndQueryEncoding) {
  struct Case {
    const char* uri;
    const char* path;
    const char* query;
  };
  const Case cases[] = {
      // The wire path is encoded once more (double encoding).
      {"https://h/a%20b/c", "/a%2520b/c", ""},
      {"https://h", "/", ""},
      {"https://h?x=1", "/", "x=1"},
      // Query names and values: "+" is a blank, escapes re-encoded in upper case,
      // a stray "%" encoded, a name without "=" gets an empty value, empty pairs dropped.
      {"https://h/?b=x+y&a", "/", "a=&b=x%20y"},
      {"https://h/?k=%e1%88%b4&&k2=%zz", "/", "k=%E1%88%B4&k2=%25zz"},
      // Sorted on the encoded text, then by value.
      {"https://h/?%7E=1&a=2&a=1&A=0", "/", "A=0&a=1&a=2&~=1"},
      {"https://h/?a=%2F%3F%26", "/", "a=%2F%3F%26"},
      {"https://h/p#frag?x=1", "/p", ""},
  };
  for (const auto& c : cases) {
    auto out = sign_simple("GET", c.uri);
    ASSERT_TRUE(out) << c.uri << ": " << out.error();
    const auto l = lines(out->canonical_request);
    EXPECT_EQ(l.at(1), c.path) << c.uri;
    EXPECT_EQ(l.at(2), c.query) << c.uri;
  }
}

TEST(SigningCanonical, S3StyleSettingsSignThePathAsSent) {
  auto p = params();
  p.settings.percent_encoding = PercentEncodingMode::Single;
  p.settings.path_normalization = UriPathNormalization::Disabled;
  auto out = sign_simple("GET", "https://bucket.s3.amazonaws.com//a/./b%20c/../", {}, p);
  ASSERT_TRUE(out);
  EXPECT_EQ(lines(out->canonical_request).at(1), "//a/./b%20c/../");

  p.settings.path_normalization = UriPathNormalization::Enabled;
  out = sign_simple("GET", "https://h/a/b/../c/.", {}, p);
  ASSERT_TRUE(out);
  EXPECT_EQ(lines(out->canonical_request).at(1), "/a/c/");
}

TEST(SigningCanonical, HostComesFromTheUriWhenTheRequestHasNone) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://example.com:443/", "host:example.com"},
      {"http://example.com:80/", "host:example.com"},
      {"https://example.com:8443/", "host:example.com:8443"},
      {"http://user:pw@example.com/", "host:example.com"},
      {"https://[::1]:9000/", "host:[::1]:9000"},
  };
  for (const auto& [uri, host_line] : cases) {
    auto out = sign_simple("GET", uri);
    ASSERT_TRUE(out) << uri;
    EXPECT_EQ(lines(out->canonical_request).at(3), host_line) << uri;
  }
  // A Host header wins over the URI.
  auto out = sign_simple("GET", "https://example.com/", {{"Host", "other.example:81"}});
  ASSERT_TRUE(out);
  EXPECT_EQ(lines(out->canonical_request).at(3), "host:other.example:81");
}

TEST(SigningHeaders, ExcludedAndSignerOwnedHeadersAreNotSignedFromTheRequest) {
  auto out = sign_simple("GET", "https://h/",
                         {{"User-Agent", "ua"},
                          {"Authorization", "old"},
                          {"X-Amzn-Trace-Id", "t"},
                          {"Transfer-Encoding", "chunked"},
                          {"X-Amz-Date", "19990101T000000Z"},
                          {"X-Custom", "\t a \t  b  "}});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->signed_headers, "host;x-amz-date;x-custom");
  EXPECT_NE(out->canonical_request.find("x-amz-date:20150830T123600Z\n"), std::string::npos);
  EXPECT_NE(out->canonical_request.find("x-custom:a b\n"), std::string::npos);
}

TEST(SigningHeaders, OutputHeadersPerVersionAndTokenMode) {
  auto v4 = sign_simple("GET", "https://h/", {}, params(SignatureVersion::V4, "TOKEN"));
  ASSERT_TRUE(v4);
  std::vector<std::string> names;
  for (const auto& h : v4->headers) names.push_back(h.first);
  EXPECT_EQ(names, (std::vector<std::string>{"x-amz-date", "x-amz-security-token", "authorization"}));
  EXPECT_EQ(v4->signed_headers, "host;x-amz-date;x-amz-security-token");
  EXPECT_EQ(header_of(*v4, "authorization").rfind("AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, SignedHeaders=host;x-amz-date;x-amz-security-token, Signature=", 0), 0u);

  // Exclude: the token travels, unsigned.
  auto p = params(SignatureVersion::V4, "TOKEN");
  p.settings.session_token = SessionTokenMode::Exclude;
  auto excluded = sign_simple("GET", "https://h/", {{"X-Amz-Security-Token", "stale"}}, p);
  ASSERT_TRUE(excluded);
  EXPECT_EQ(header_of(*excluded, "x-amz-security-token"), "TOKEN");
  EXPECT_EQ(excluded->signed_headers, "host;x-amz-date");

  // V4a: region set header signed, the scope has no region; "*" kept as given.
  auto pa = params(SignatureVersion::V4a);
  pa.region = "*";
  auto v4a = sign_simple("GET", "https://h/", {}, pa);
  ASSERT_TRUE(v4a) << v4a.error();
  EXPECT_EQ(header_of(*v4a, "x-amz-region-set"), "*");
  EXPECT_EQ(v4a->signed_headers, "host;x-amz-date;x-amz-region-set");
  EXPECT_EQ(lines(v4a->string_to_sign).at(2), "20150830/service/aws4_request");
  EXPECT_EQ(header_of(*v4a, "authorization").rfind("AWS4-ECDSA-P256-SHA256 Credential=AKIDEXAMPLE/20150830/service/aws4_request, ", 0), 0u);
}

TEST(SigningPayload, HashSources) {
  const std::string empty_hash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  auto payload_line = [](const SigningOutput& o) { return lines(o.canonical_request).back(); };

  auto body = sign_simple("POST", "https://h/", {}, params(), SignableBody::bytes("Param1=value1"));
  ASSERT_TRUE(body);
  EXPECT_EQ(payload_line(*body), "9095672bbd1f56dfc5b65f3e153adc8731a4a654192329106275f4c7b24d0b6e");
  EXPECT_EQ(header_of(*body, "x-amz-content-sha256"), "<absent>");

  auto unsigned_payload = sign_simple("PUT", "https://h/", {}, params(), SignableBody::unsigned_payload());
  ASSERT_TRUE(unsigned_payload);
  EXPECT_EQ(payload_line(*unsigned_payload), "UNSIGNED-PAYLOAD");

  auto p = params();
  p.settings.payload_checksum = PayloadChecksumHeader::XAmzContentSha256;
  auto given = sign_simple("PUT", "https://h/", {{"x-amz-content-sha256", "stale"}}, p,
                           SignableBody::precomputed(empty_hash));
  ASSERT_TRUE(given);
  EXPECT_EQ(payload_line(*given), empty_hash);
  EXPECT_EQ(header_of(*given, "x-amz-content-sha256"), empty_hash);
  EXPECT_EQ(given->signed_headers, "host;x-amz-content-sha256;x-amz-date");
}

TEST(SigningErrors, RefusedInputs) {
  struct Case {
    const char* what;
    std::string method;
    std::string uri;
    std::vector<HeaderField> headers;
    SigningParams p;
    SigningError::Kind kind;
  };
  auto with = [](auto change) {
    auto p = params();
    change(p);
    return p;
  };
  const Case cases[] = {
      {"empty method", "", "https://h/", {}, params(), SigningError::Kind::InvalidRequest},
      {"method with blank", "GE T", "https://h/", {}, params(), SigningError::Kind::InvalidRequest},
      {"no scheme", "GET", "example.com/x", {}, params(), SigningError::Kind::InvalidRequest},
      {"no host", "GET", "https:///x", {}, params(), SigningError::Kind::InvalidRequest},
      {"bad port", "GET", "https://h:80a/", {}, params(), SigningError::Kind::InvalidRequest},
      {"line break in URI", "GET", "https://h/a\r\nX: y", {}, params(), SigningError::Kind::InvalidRequest},
      {"origin form without Host", "GET", "/x", {}, params(), SigningError::Kind::InvalidRequest},
      {"header name with blank", "GET", "https://h/", {{"X Y", "v"}}, params(), SigningError::Kind::InvalidRequest},
      {"header value with line break", "GET", "https://h/", {{"X", "a\r\nInjected: 1"}}, params(),
       SigningError::Kind::InvalidRequest},
      {"token with line break", "GET", "https://h/", {}, params(SignatureVersion::V4, "t\nX: y"),
       SigningError::Kind::InvalidParams},
      {"region with line break", "GET", "https://h/", {}, with([](auto& p) { p.region = "us\r\n"; }),
       SigningError::Kind::InvalidParams},
      {"non-ASCII access key id", "GET", "https://h/", {},
       with([](auto& p) { p.credentials = Credentials("AK\xC3\xA9", "s", std::nullopt); }),
       SigningError::Kind::InvalidParams},
  };
  for (const auto& c : cases) {
    auto out = sign_simple(c.method, c.uri, c.headers, c.p);
    ASSERT_FALSE(out) << c.what;
    EXPECT_EQ(out.error().kind, c.kind) << c.what;
    EXPECT_FALSE(out.error().message.empty()) << c.what;
  }
  auto bad_hash = sign_simple("GET", "https://h/", {}, params(), SignableBody::precomputed("ab\ncd"));
  EXPECT_FALSE(bad_hash);
}

TEST(SigningCredentials, DebugFormHidesSecrets) {
  const Credentials c("AKIDEXAMPLE", "SECRETKEY", std::string("SESSIONTOKEN"));
  std::ostringstream os;
  os << c;
  EXPECT_NE(os.str().find("AKIDEXAMPLE"), std::string::npos);
  EXPECT_NE(os.str().find("korvel-provider"), std::string::npos);
  EXPECT_EQ(os.str().find("SECRETKEY"), std::string::npos);
  EXPECT_EQ(os.str().find("SESSIONTOKEN"), std::string::npos);
}

TEST(SigningParamsBuild, SignsAtThePresentTimeWithTheGivenTexts) {
  const auto before = std::chrono::system_clock::now();
  const auto p = build_aws_signing_params(SignatureVersion::V4a, "s3", "*", Credentials("a", "b", std::nullopt));
  EXPECT_GE(p.time, before);
  EXPECT_LE(p.time, std::chrono::system_clock::now());
  EXPECT_EQ(p.region, "*");
  EXPECT_EQ(p.service_name, "s3");
}

}  // namespace
}  // namespace velder::signing
