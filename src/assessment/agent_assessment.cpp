#include "assessment/agent_assessment.hpp"

#include "base/user_agent.hpp"

namespace velder::assessment {

static_assert(kAgentVersionText == base::kUserAgentVersion, "one product version");

AgentAssessment base_agent_assessment() {
    AgentAssessment a;
    a.os = OsAssessments{};
    a.korvel_zarv = KorvelZarvAssessment{};
    return a;
}

void serialize_agent_assessment(const AgentAssessment& a, std::string& out) { json::append_text(out, a); }

std::string serialize_agent_assessment(const AgentAssessment& a) { return json::to_text(a); }

AgentAssessment clone_agent_assessment(const AgentAssessment& a) { return a; }

const json::Record<AgentAssessment>& json_record(const AgentAssessment*) {
    static const auto r = json::Record<AgentAssessment>("AgentAssessment")
                              .required("velder_version", &AgentAssessment::velder_version)
                              .optional("aws", &AgentAssessment::aws)
                              .optional("azure", &AgentAssessment::azure)
                              .optional("k8s", &AgentAssessment::k8s)
                              .optional("os", &AgentAssessment::os)
                              .optional({"korvel_zarv", "korvelZarv"}, &AgentAssessment::korvel_zarv)
                              .optional("github", &AgentAssessment::github)
                              .optional("gitlab", &AgentAssessment::gitlab)
                              .optional("gcp", &AgentAssessment::gcp)
                              .optional("terraform", &AgentAssessment::terraform)
                              .optional("oidc", &AgentAssessment::oidc)
                              .required("version", &AgentAssessment::version);
    return r;
}

}  // namespace velder::assessment
