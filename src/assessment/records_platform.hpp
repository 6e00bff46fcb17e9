#pragma once
// The platform parts of an assessment: AWS (EC2 identity, STS request
// parameters), Azure attested document, Kerberos attested document, the
// operating-system environment and the OIDC token part. Plain owned values:
// a copy is a deep copy.
//
// JSON: compact, members in declared order, maps in ascending byte order of
// their keys. `AwsAssessment` writes the EC2 members inline and leaves out its
// absent parts ({} when it holds none); `AzureAttestationMetadata` writes the
// metadata response's members inline:
//   {"attested_document":{"encoding":..,"signature":..,"nonce":".."}}
// Debug forms never show header values or tokens.
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "json/json.hpp"

namespace velder::assessment {

// Text-to-text map kept in ascending byte order of the keys.
using TextMap = std::map<std::string, std::string, std::less<>>;

// "instanceIdentityDocument" (base64 of the document), "instanceIdentityDocumentSignature".
struct AwsEc2Metadata {
    std::string instance_identity_document;
    std::string instance_identity_document_signature;
    bool operator==(const AwsEc2Metadata&) const = default;
};

// "containerMetadata", "taskMetadata". Nothing fills it.
struct AwsEcsMetadata {
    std::string container_metadata;
    std::string task_metadata;
    bool operator==(const AwsEcsMetadata&) const = default;
};

// "arn". Nothing fills it.
struct AwsLambdaInfo {
    std::string arn;
    bool operator==(const AwsLambdaInfo&) const = default;
};

// The headers of the signed GetCallerIdentity request and its region:
// {"headers":{..},"region":".."}.
struct StsGetCallerIdentityRequestParameters {
    TextMap headers;
    std::string region;
    bool operator==(const StsGetCallerIdentityRequestParameters&) const = default;
};

struct AwsAssessment {
    std::optional<AwsEc2Metadata> ec2;  // flattened; left out when absent
    std::optional<AwsEcsMetadata> ecs;  // "ecs", left out when absent
    std::optional<AwsLambdaInfo> lambda;  // "lambda", left out when absent
    std::optional<StsGetCallerIdentityRequestParameters> sts_get_caller_identity;  // "stsGetCallerIdentity"
    bool operator==(const AwsAssessment&) const = default;
};

// The body of the Azure attested-data answer: "encoding", "signature". Also read.
struct AzureAttestedMetadataResponse {
    std::string encoding;
    std::string signature;
    bool operator==(const AzureAttestedMetadataResponse&) const = default;
};

struct AzureAttestationMetadata {
    AzureAttestedMetadataResponse attested_metadata;  // flattened
    std::string nonce;  // decimal digits, written as a JSON string
    bool operator==(const AzureAttestationMetadata&) const = default;
};

// {"attested_document":{..}} (the key keeps its underscore).
struct AzureAttestedDocument {
    AzureAttestationMetadata attested_document;
    bool operator==(const AzureAttestedDocument&) const = default;
};

// The Mostrin's attested document: "document", "signature". Also read.
struct KerberosAssessment {
    std::string document;
    std::string signature;
    bool operator==(const KerberosAssessment&) const = default;
};

// {"kerberos":{..}|null}.
struct KorvelZarvAssessment {
    std::optional<KerberosAssessment> kerberos;
    bool operator==(const KorvelZarvAssessment&) const = default;
};

// {"environment":{..}}, {} when no variable is set.
struct OsAssessments {
    TextMap environment;
    bool operator==(const OsAssessments&) const = default;
};

// {"identityToken":".."}. Nothing creates one.
struct OidcTokenWorkloadAssessment {
    std::string identity_token;
    bool operator==(const OidcTokenWorkloadAssessment&) const = default;
};

// The answer of the ECS container-credentials endpoint (read only): "RoleArn",
// "AccessKeyId", "SecretAccessKey", "Expiration" required strings, "Token" a
// string, null or absent; a known key given twice is an error, unknown keys
// are skipped.
struct EcsContainerCredentials {
    std::string role_arn;
    std::string access_key_id;
    std::string secret_access_key;
    std::optional<std::string> token;
    std::string expiration;
    bool operator==(const EcsContainerCredentials&) const = default;
};

const json::Record<AwsEc2Metadata>& json_record(const AwsEc2Metadata*);
const json::Record<AwsEcsMetadata>& json_record(const AwsEcsMetadata*);
const json::Record<AwsLambdaInfo>& json_record(const AwsLambdaInfo*);
const json::Record<StsGetCallerIdentityRequestParameters>& json_record(const StsGetCallerIdentityRequestParameters*);
const json::Record<AwsAssessment>& json_record(const AwsAssessment*);
const json::Record<AzureAttestedMetadataResponse>& json_record(const AzureAttestedMetadataResponse*);
const json::Record<AzureAttestationMetadata>& json_record(const AzureAttestationMetadata*);
const json::Record<AzureAttestedDocument>& json_record(const AzureAttestedDocument*);
const json::Record<KerberosAssessment>& json_record(const KerberosAssessment*);
const json::Record<KorvelZarvAssessment>& json_record(const KorvelZarvAssessment*);
const json::Record<OsAssessments>& json_record(const OsAssessments*);
const json::Record<OidcTokenWorkloadAssessment>& json_record(const OidcTokenWorkloadAssessment*);
const json::Record<EcsContainerCredentials>& json_record(const EcsContainerCredentials*);

// Deep copy (for symmetry with the other clone_* operations; records are values).
AwsAssessment clone_aws_assessment(const AwsAssessment& a);

}  // namespace velder::assessment
