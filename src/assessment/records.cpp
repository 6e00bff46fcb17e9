#include "assessment/records.hpp"

namespace velder::assessment {

std::string agent_assessment_json(const Assessments& a) { return serialize_agent_assessment(a.agent_assessment); }

std::string workload_assessment_json(const Assessments& a) {
    if (!a.workload_assessment) return {};
    return serialize_workload_assessment(*a.workload_assessment);
}

void serialize_assessments(const Assessments& a, std::string& out) { json::append_text(out, a); }

Assessments clone_assessments(const Assessments& a) { return a; }

const json::Record<Assessments>& json_record(const Assessments*) {
    static const auto r = json::Record<Assessments>("Assessments")
                              .optional("workload_assessment", &Assessments::workload_assessment)
                              .omit_if_none()
                              .required("agent_assessment", &Assessments::agent_assessment);
    return r;
}

}  // namespace velder::assessment
