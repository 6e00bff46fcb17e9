#include "assessment/records_platform.hpp"

namespace velder::assessment {

namespace {

// A header map written in full (the control plane verifies the signature)
// but printed with its values hidden: the session token travels in it.
struct HeaderMapCodec : json::MapCodec<std::string> {
    void debug(json::DebugWriter& d, const TextMap& m) const {
        d.begin_map();
        for (const auto& entry : m) {
            d.entry();
            d.quoted(entry.first);
            d.entry_value();
            d.raw(json::kRedacted);
        }
        d.end_map();
    }
};

}  // namespace

const json::Record<AwsEc2Metadata>& json_record(const AwsEc2Metadata*) {
    static const auto r = json::Record<AwsEc2Metadata>("AwsEc2Metadata")
                              .required({"instance_identity_document", "instanceIdentityDocument"},
                                        &AwsEc2Metadata::instance_identity_document)
                              .required({"instance_identity_document_signature", "instanceIdentityDocumentSignature"},
                                        &AwsEc2Metadata::instance_identity_document_signature)
                              .redacted();
    return r;
}

const json::Record<AwsEcsMetadata>& json_record(const AwsEcsMetadata*) {
    static const auto r = json::Record<AwsEcsMetadata>("AwsEcsMetadata")
                              .required({"container_metadata", "containerMetadata"}, &AwsEcsMetadata::container_metadata)
                              .required({"task_metadata", "taskMetadata"}, &AwsEcsMetadata::task_metadata);
    return r;
}

const json::Record<AwsLambdaInfo>& json_record(const AwsLambdaInfo*) {
    static const auto r = json::Record<AwsLambdaInfo>("AwsLambdaInfo").required("arn", &AwsLambdaInfo::arn);
    return r;
}

const json::Record<StsGetCallerIdentityRequestParameters>& json_record(const StsGetCallerIdentityRequestParameters*) {
    static const auto r =
        json::Record<StsGetCallerIdentityRequestParameters>("StsGetCallerIdentityRequestParameters")
            .required("headers", &StsGetCallerIdentityRequestParameters::headers, HeaderMapCodec{})
            .required("region", &StsGetCallerIdentityRequestParameters::region);
    return r;
}

const json::Record<AwsAssessment>& json_record(const AwsAssessment*) {
    static const auto r = json::Record<AwsAssessment>("AwsAssessment")
                              .flattened("ec2", &AwsAssessment::ec2)
                              .optional("ecs", &AwsAssessment::ecs)
                              .omit_if_none()
                              .optional("lambda", &AwsAssessment::lambda)
                              .omit_if_none()
                              .optional({"sts_get_caller_identity", "stsGetCallerIdentity"},
                                        &AwsAssessment::sts_get_caller_identity)
                              .omit_if_none();
    return r;
}

const json::Record<AzureAttestedMetadataResponse>& json_record(const AzureAttestedMetadataResponse*) {
    static const auto r = json::Record<AzureAttestedMetadataResponse>("AzureAttestedMetadataResponse")
                              .required("encoding", &AzureAttestedMetadataResponse::encoding)
                              .required("signature", &AzureAttestedMetadataResponse::signature)
                              .redacted();
    return r;
}

const json::Record<AzureAttestationMetadata>& json_record(const AzureAttestationMetadata*) {
    static const auto r = json::Record<AzureAttestationMetadata>("AzureAttestationMetadata")
                              .flattened("attested_metadata", &AzureAttestationMetadata::attested_metadata)
                              .required("nonce", &AzureAttestationMetadata::nonce);
    return r;
}

const json::Record<AzureAttestedDocument>& json_record(const AzureAttestedDocument*) {
    static const auto r = json::Record<AzureAttestedDocument>("AzureAttestedDocument")
                              .required("attested_document", &AzureAttestedDocument::attested_document);
    return r;
}

const json::Record<KerberosAssessment>& json_record(const KerberosAssessment*) {
    static const auto r = json::Record<KerberosAssessment>("KerberosAssessment")
                              .required("document", &KerberosAssessment::document)
                              .required("signature", &KerberosAssessment::signature)
                              .redacted();
    return r;
}

const json::Record<KorvelZarvAssessment>& json_record(const KorvelZarvAssessment*) {
    static const auto r =
        json::Record<KorvelZarvAssessment>("KorvelZarvAssessment").optional("kerberos", &KorvelZarvAssessment::kerberos);
    return r;
}

const json::Record<OsAssessments>& json_record(const OsAssessments*) {
    static const auto r =
        json::Record<OsAssessments>("OsAssessments").required("environment", &OsAssessments::environment);
    return r;
}

const json::Record<OidcTokenWorkloadAssessment>& json_record(const OidcTokenWorkloadAssessment*) {
    static const auto r = json::Record<OidcTokenWorkloadAssessment>("OidcTokenWorkloadAssessment")
                              .required({"identity_token", "identityToken"}, &OidcTokenWorkloadAssessment::identity_token)
                              .redacted();
    return r;
}

const json::Record<EcsContainerCredentials>& json_record(const EcsContainerCredentials*) {
    static const auto r = json::Record<EcsContainerCredentials>("EcsContainerCredentials")
                              .required({"role_arn", "RoleArn"}, &EcsContainerCredentials::role_arn)
                              .required({"access_key_id", "AccessKeyId"}, &EcsContainerCredentials::access_key_id)
                              .required({"secret_access_key", "SecretAccessKey"},
                                        &EcsContainerCredentials::secret_access_key)
                              .redacted()
                              .optional({"token", "Token"}, &EcsContainerCredentials::token)
                              .redacted()
                              .required({"expiration", "Expiration"}, &EcsContainerCredentials::expiration);
    return r;
}

AwsAssessment clone_aws_assessment(const AwsAssessment& a) { return a; }

}  // namespace velder::assessment
