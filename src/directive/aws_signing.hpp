#pragma once
// From a directive's AWS signature settings to the signer's parameters.
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "signing/signing_params.hpp"
#include "types/signing_record.hpp"

namespace velder::directive {

signing::SignatureVersion to_signing_version(types::AwsSignatureVersion v) noexcept;

// The signer's credentials (provider "korvel-provider", no expiry) from the
// three variables once all are resolved; none while any is unresolved.
std::optional<signing::Credentials> aws_credentials(const types::SignatureKindAws& aws);

// Parameters for signing with these settings: the default settings, the
// present time, the region (V4) or region set (V4a) as given.
signing::SigningParams build_aws_signing_params(const types::SignatureKindAws& aws,
                                                const signing::Credentials& credentials);

// "Error signing for <service name> <V4|V4a>: <error text>".
std::string aws_signing_failure_message(const types::SignatureKindAws& aws, std::string_view error_text);

}  // namespace velder::directive
