#pragma once
// The assessments of one client, as the caches need them: their compact JSON
// texts. The texts are a complete and deterministic image of the records
// (every member is written, absent parts as null or left out by fixed
// rules), so equal texts mean equal assessments; the caches compare and hash
// them instead of the records.
//
//   AssessmentTexts a{agent_assessment_json(pair), workload_json_or_none};
#include <optional>
#include <string>
#include <utility>

namespace velder::caching {

struct AssessmentTexts {
    std::string agent;                    // the agent assessment's compact JSON
    std::optional<std::string> workload;  // the workload assessment's, when there is one

    // From the texts the control-plane requests carry, where a missing
    // workload assessment is the empty text.
    static AssessmentTexts from_request_texts(std::string agent_json, std::string workload_json) {
        AssessmentTexts t;
        t.agent = std::move(agent_json);
        if (!workload_json.empty()) t.workload = std::move(workload_json);
        return t;
    }

    bool operator==(const AssessmentTexts&) const = default;
};

}  // namespace velder::caching
