#pragma once
// The agent's own environment variables that the assessment reports:
// CLIENT_WORKLOAD_ID and KORVEL_RESOURCE_SET_ID always, and K8S_POD_NAME,
// K8S_NAMESPACE and KUBERNETES_PROVIDER_ID for the kubernetes model. Names
// are exact and case-sensitive; a value that is not UTF-8 is left out.
#include "assessment/records_platform.hpp"
#include "types/options_assessment.hpp"

namespace velder::assessment {

OsAssessments get_os_assessment(const types::AssessmentSettings& settings);

}  // namespace velder::assessment
