#pragma once
// The agent's own platform, as every control-plane request carries it.
// Twelve keys, always written, in this order:
//   velder_version, aws, azure, k8s, os, korvelZarv, github, gitlab, gcp,
//   terraform, oidc, version
// with absent parts as null. A default-constructed record holds the two fixed
// versions and nothing else (every part null); a gathering that found nothing
// gives `base_agent_assessment()`, whose "os" and "korvelZarv" are objects:
//   {"velder_version":"1.25.3544","aws":null,"azure":null,"k8s":null,
//    "os":{"environment":{}},"korvelZarv":{"kerberos":null},"github":null,
//    "gitlab":null,"gcp":null,"terraform":null,"oidc":null,"version":"1.0.0"}
#include <optional>
#include <string>
#include <string_view>

#include "assessment/records_platform.hpp"
#include "json/json.hpp"

namespace velder::assessment {

inline constexpr std::string_view kAgentVersionText = "1.25.3544";
inline constexpr std::string_view kAssessmentFormatVersion = "1.0.0";

struct AgentAssessment {
    std::string velder_version{kAgentVersionText};
    std::optional<AwsAssessment> aws;
    std::optional<AzureAttestedDocument> azure;
    json::Value k8s;  // null; carries whatever JSON value a caller puts in
    // Always set by the gathering; optional because test doubles and
    // hand-built requests may leave them out (written as null).
    std::optional<OsAssessments> os;
    std::optional<KorvelZarvAssessment> korvel_zarv;  // "korvelZarv"
    std::optional<OidcTokenWorkloadAssessment> github;
    std::optional<OidcTokenWorkloadAssessment> gitlab;
    std::optional<OidcTokenWorkloadAssessment> gcp;
    std::optional<OidcTokenWorkloadAssessment> terraform;
    std::optional<OidcTokenWorkloadAssessment> oidc;
    std::string version{kAssessmentFormatVersion};
    bool operator==(const AgentAssessment&) const = default;
};

// The fixed versions, an empty environment and no Kerberos document: what a
// gathering returns when no step found anything.
AgentAssessment base_agent_assessment();

// Appends the compact JSON of `a` to `out`.
void serialize_agent_assessment(const AgentAssessment& a, std::string& out);
// The same text on its own.
std::string serialize_agent_assessment(const AgentAssessment& a);

AgentAssessment clone_agent_assessment(const AgentAssessment& a);

const json::Record<AgentAssessment>& json_record(const AgentAssessment*);

}  // namespace velder::assessment
