#include "directive/aws_signing.hpp"

namespace velder::directive {

signing::SignatureVersion to_signing_version(types::AwsSignatureVersion v) noexcept {
    return v == types::AwsSignatureVersion::V4a ? signing::SignatureVersion::V4a : signing::SignatureVersion::V4;
}

std::optional<signing::Credentials> aws_credentials(const types::SignatureKindAws& aws) {
    if (!aws.access_key_id.is_resolved() || !aws.secret_access_key.is_resolved() ||
        !aws.session_token.is_resolved()) {
        return std::nullopt;
    }
    return signing::Credentials(aws.access_key_id.text, aws.secret_access_key.text, aws.session_token.text);
}

signing::SigningParams build_aws_signing_params(const types::SignatureKindAws& aws,
                                                const signing::Credentials& credentials) {
    return signing::build_aws_signing_params(to_signing_version(aws.version), aws.service_name.text, aws.region,
                                             credentials);
}

std::string aws_signing_failure_message(const types::SignatureKindAws& aws, std::string_view error_text) {
    std::string out = "Error signing for ";
    out += aws.service_name.text;
    out += ' ';
    out += types::fmt_aws_signature_version(aws.version);
    out += ": ";
    out += error_text;
    return out;
}

}  // namespace velder::directive
