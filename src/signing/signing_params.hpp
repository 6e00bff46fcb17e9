#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "signing/credentials.hpp"

namespace velder::signing {

enum class SignatureVersion {
  V4,   // AWS4-HMAC-SHA256, one region
  V4a,  // AWS4-ECDSA-P256-SHA256, a region set
};

// Most services expect the request path encoded once more on top of its wire
// form; S3 signs the wire form as it stands.
enum class PercentEncodingMode { Double, Single };

// Whether "." / ".." and empty path segments are removed before signing
// (S3 keys may contain them, so S3 signs the path as sent).
enum class UriPathNormalization { Enabled, Disabled };

// Include: the session token header is signed. Exclude: it is added to the
// request after signing, unsigned (for services that want it that way).
enum class SessionTokenMode { Include, Exclude };

// Whether the payload hash is also sent (and signed) as x-amz-content-sha256.
enum class PayloadChecksumHeader { None, XAmzContentSha256 };

struct SigningSettings {
  PercentEncodingMode percent_encoding = PercentEncodingMode::Double;
  UriPathNormalization path_normalization = UriPathNormalization::Enabled;
  SessionTokenMode session_token = SessionTokenMode::Include;
  PayloadChecksumHeader payload_checksum = PayloadChecksumHeader::None;
  // Lower-case names never signed even when the request carries them: they are
  // changed on the way (proxies, tracing) or are the signature itself.
  std::vector<std::string> excluded_headers = {"authorization", "user-agent", "x-amzn-trace-id",
                                               "transfer-encoding"};
};

struct SigningParams {
  SignatureVersion version = SignatureVersion::V4;
  Credentials credentials;
  // V4: the signing region. V4a: the region set, as given ("*", "us-east-1,us-west-2").
  std::string region;
  std::string service_name;
  std::chrono::system_clock::time_point time;
  SigningSettings settings;
};

// Parameters with the default settings and the present time as signing time.
SigningParams build_aws_signing_params(SignatureVersion version, std::string_view service_name,
                                       std::string_view region, const Credentials& credentials);

// "V4" / "V4a".
std::string_view to_string(SignatureVersion version) noexcept;

}  // namespace velder::signing
