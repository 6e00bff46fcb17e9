#pragma once
// The client workload's host, as the policy, credentials and certificate
// requests carry it: {"aws":..,"azure":..,"k8s":..,"host":..}, every key
// always written, absent parts as null.
#include <optional>
#include <string>

#include "assessment/records_host.hpp"
#include "assessment/records_platform.hpp"
#include "json/json.hpp"

namespace velder::assessment {

struct WorkloadAssessment {
    std::optional<AwsAssessment> aws;
    std::optional<AzureAttestedDocument> azure;
    json::Value k8s;  // null unless a caller puts a value in
    std::optional<HostAssessment> host;
    bool operator==(const WorkloadAssessment&) const = default;
};

// Appends the compact JSON of `w` to `out`.
void serialize_workload_assessment(const WorkloadAssessment& w, std::string& out);
// The same text on its own.
std::string serialize_workload_assessment(const WorkloadAssessment& w);

WorkloadAssessment clone_workload_assessment(const WorkloadAssessment& w);

const json::Record<WorkloadAssessment>& json_record(const WorkloadAssessment*);

}  // namespace velder::assessment
