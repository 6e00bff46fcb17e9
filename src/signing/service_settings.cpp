#include "signing/service_settings.hpp"

namespace velder::signing {

namespace {
bool is_s3(std::string_view service_name) noexcept { return service_name == "s3"; }
}  // namespace

SigningSettings signing_settings_for_service(std::string_view service_name) {
    SigningSettings settings;
    if (is_s3(service_name)) {
        settings.percent_encoding = PercentEncodingMode::Single;
        settings.path_normalization = UriPathNormalization::Disabled;
        settings.payload_checksum = PayloadChecksumHeader::XAmzContentSha256;
    }
    return settings;
}

std::optional<SignableBody> announced_payload(std::string_view service_name,
                                              std::optional<std::string_view> content_sha256) {
    if (!is_s3(service_name) || !content_sha256) return std::nullopt;
    if (*content_sha256 == "UNSIGNED-PAYLOAD") return SignableBody::unsigned_payload();
    return SignableBody::precomputed(*content_sha256);
}

}  // namespace velder::signing
