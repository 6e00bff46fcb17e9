#include "directive/server_workload.hpp"

namespace velder::directive {

// Without an expectation text, a value of the wrong kind (null included)
// gives the plain "expected value" error.
const json::Enum<TlsCertificateVerificationMode>& json_enum(const TlsCertificateVerificationMode*) {
    static const auto e = json::Enum<TlsCertificateVerificationMode>("TlsCertificateVerificationMode")
                              .variant(TlsCertificateVerificationMode::FullVerification, "fullVerification",
                                       "FullVerification")
                              .variant(TlsCertificateVerificationMode::NoVerification, "noVerification",
                                       "NoVerification");
    return e;
}

const json::Enum<DirectiveAction>& json_enum(const DirectiveAction*) {
    static const auto e =
        json::Enum<DirectiveAction>("DirectiveAction").variant(DirectiveAction::Forward, "forward", "Forward");
    return e;
}

const json::Record<VelderDirectiveServerWorkloadServiceEndpoint>& json_record(
    const VelderDirectiveServerWorkloadServiceEndpoint*) {
    using T = VelderDirectiveServerWorkloadServiceEndpoint;
    static const auto r =
        json::Record<T>("VelderDirectiveServerWorkloadServiceEndpoint")
            .optional({"application_protocol", "applicationProtocol"}, &T::application_protocol)
            .required({"transport_protocol", "transportProtocol"}, &T::transport_protocol)
            .required("host", &T::host)
            .required("port", &T::port)
            .defaulted("tls", &T::tls, json::NullAsDefault<bool>{})
            .defaulted({"tls_certificate_verification_mode", "tlsCertificateVerificationMode"},
                       &T::tls_certificate_verification_mode)
            // Too few values name the full count, like the other records.
            .expecting_len("struct VelderDirectiveServerWorkloadServiceEndpoint with 6 elements");
    return r;
}

const json::Record<VelderDirectiveServerWorkload>& json_record(const VelderDirectiveServerWorkload*) {
    using T = VelderDirectiveServerWorkload;
    static const auto r = json::Record<T>("VelderDirectiveServerWorkload")
                              .optional("id", &T::id)
                              .optional("name", &T::name)
                              .optional({"service_endpoint", "serviceEndpoint"}, &T::service_endpoint)
                              .required("action", &T::action)
                              .optional("filters", &T::filters)
                              .optional("collect", &T::collect);
    return r;
}

}  // namespace velder::directive
