#pragma once
// Settings that depend on the service signed for. S3 verifies the path as
// sent (no second encoding, no dot-segment removal) and requires the
// payload hash in x-amz-content-sha256; every other service takes the
// default settings.
#include <optional>
#include <string_view>

#include "signing/signer.hpp"
#include "signing/signing_params.hpp"

namespace velder::signing {

SigningSettings signing_settings_for_service(std::string_view service_name);

// For S3, the payload hash a request already announces in
// x-amz-content-sha256 ("UNSIGNED-PAYLOAD", a streaming marker or a hex
// hash) is what gets signed; none means hash the body.
std::optional<SignableBody> announced_payload(std::string_view service_name,
                                              std::optional<std::string_view> content_sha256);

inline constexpr std::string_view kContentSha256Header = "x-amz-content-sha256";

}  // namespace velder::signing
