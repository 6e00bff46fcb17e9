#include "assessment/records.hpp"

namespace velder::assessment {

std::string agent_assessment_json(const Assessments& a) { return serialize_agent_assessment(a.agent_assessment); }

std::string workload_assessment_json(const Assessments& a) {
    if (!a.workload_assessment) return {};
    return serialize_workload_assessment(*a.workload_assessment);
}

void serialize_assessments(const Assessments& a, std::string& out) { json::append_text(out, a); }

namespace {

constexpr const char* kRedactedText = "***REDACTED***";

void redact(std::optional<AwsAssessment>& aws) {
    if (!aws) return;
    if (aws->ec2) aws->ec2->instance_identity_document_signature = kRedactedText;
    if (!aws->sts_get_caller_identity) return;
    for (auto& entry : aws->sts_get_caller_identity->headers) entry.second = kRedactedText;
}

void redact(std::optional<AzureAttestedDocument>& azure) {
    if (azure) azure->attested_document.attested_metadata.signature = kRedactedText;
}

void redact(std::optional<KorvelZarvAssessment>& zarv) {
    if (zarv && zarv->kerberos) zarv->kerberos->signature = kRedactedText;
}

void redact(std::optional<OidcTokenWorkloadAssessment>& token) {
    if (token) token->identity_token = kRedactedText;
}

}  // namespace

void serialize_assessments_for_log(const Assessments& a, std::string& out) {
    Assessments copy = a;
    if (copy.workload_assessment) {
        redact(copy.workload_assessment->aws);
        redact(copy.workload_assessment->azure);
    }
    auto& agent = copy.agent_assessment;
    redact(agent.aws);
    redact(agent.azure);
    redact(agent.korvel_zarv);
    for (auto* token : {&agent.github, &agent.gitlab, &agent.gcp, &agent.terraform, &agent.oidc}) redact(*token);
    serialize_assessments(copy, out);
}

Assessments clone_assessments(const Assessments& a) { return a; }

const json::Record<Assessments>& json_record(const Assessments*) {
    static const auto r = json::Record<Assessments>("Assessments")
                              .optional("workload_assessment", &Assessments::workload_assessment)
                              .omit_if_none()
                              .required("agent_assessment", &Assessments::agent_assessment);
    return r;
}

}  // namespace velder::assessment
