#include "signing/signing_params.hpp"

namespace velder::signing {

SigningParams build_aws_signing_params(SignatureVersion version, std::string_view service_name,
                                       std::string_view region, const Credentials& credentials) {
  return SigningParams{
      .version = version,
      .credentials = credentials,
      .region = std::string(region),
      .service_name = std::string(service_name),
      .time = std::chrono::system_clock::now(),
      .settings = {},
  };
}

std::string_view to_string(SignatureVersion version) noexcept {
  return version == SignatureVersion::V4 ? "V4" : "V4a";
}

}  // namespace velder::signing
