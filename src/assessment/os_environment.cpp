#include "assessment/os_environment.hpp"

#include <array>
#include <cstdlib>

#include "json/utf8.hpp"

namespace velder::assessment {

namespace {

void add_present(OsAssessments& out, const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return;
    std::string text(value);
    if (!json::is_valid_utf8(text)) return;
    out.environment.insert_or_assign(name, std::move(text));
}

}  // namespace

OsAssessments get_os_assessment(const types::AssessmentSettings& settings) {
    static constexpr std::array kBase{"CLIENT_WORKLOAD_ID", "KORVEL_RESOURCE_SET_ID"};
    static constexpr std::array kKubernetes{"K8S_POD_NAME", "K8S_NAMESPACE", "KUBERNETES_PROVIDER_ID"};
    OsAssessments out;
    for (const char* name : kBase) add_present(out, name);
    if (settings.velder_deployment_model == types::VelderDeploymentModel::Kubernetes) {
        for (const char* name : kKubernetes) add_present(out, name);
    }
    return out;
}

}  // namespace velder::assessment
