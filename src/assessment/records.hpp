#pragma once
// The assessments gathered for one request, and the JSON texts that the
// control-plane requests and the directive cache key carry.
//
//   Assessments a = ...;
//   request.agent_assessment = agent_assessment_json(a);
//   request.workload_assessment = workload_assessment_json(a);  // "" without one
//
// Pair JSON: {"workload_assessment":{..},"agent_assessment":{..}}, the first
// member left out when there is no workload assessment.
#include <optional>
#include <string>

#include "assessment/agent_assessment.hpp"
#include "assessment/workload_assessment.hpp"
#include "json/json.hpp"

namespace velder::assessment {

struct Assessments {
    std::optional<WorkloadAssessment> workload_assessment;
    AgentAssessment agent_assessment;
    bool operator==(const Assessments&) const = default;
};

// The agent assessment's compact JSON.
std::string agent_assessment_json(const Assessments& a);
// The workload assessment's compact JSON; the empty text (not "null") when
// the pair has none.
std::string workload_assessment_json(const Assessments& a);
// Appends the pair's JSON to `out`. It holds credentials (the STS request's
// session token and signature, OIDC tokens): for a log line use
// serialize_assessments_for_log.
void serialize_assessments(const Assessments& a, std::string& out);
// The same JSON with every STS header value, EC2, Azure and Kerberos
// signature and identity token replaced by
// "***REDACTED***", for the gathering's debug line.
void serialize_assessments_for_log(const Assessments& a, std::string& out);

Assessments clone_assessments(const Assessments& a);

const json::Record<Assessments>& json_record(const Assessments*);

}  // namespace velder::assessment
