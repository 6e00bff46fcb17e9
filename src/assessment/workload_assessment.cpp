#include "assessment/workload_assessment.hpp"

namespace velder::assessment {

void serialize_workload_assessment(const WorkloadAssessment& w, std::string& out) { json::append_text(out, w); }

std::string serialize_workload_assessment(const WorkloadAssessment& w) { return json::to_text(w); }

WorkloadAssessment clone_workload_assessment(const WorkloadAssessment& w) { return w; }

const json::Record<WorkloadAssessment>& json_record(const WorkloadAssessment*) {
    static const auto r = json::Record<WorkloadAssessment>("WorkloadAssessment")
                              .optional("aws", &WorkloadAssessment::aws)
                              .optional("azure", &WorkloadAssessment::azure)
                              .optional("k8s", &WorkloadAssessment::k8s)
                              .optional("host", &WorkloadAssessment::host);
    return r;
}

}  // namespace velder::assessment
