#include "assessment/os_environment.hpp"

#include <array>
#include <cstdlib>

#include "json/utf8.hpp"

namespace velder::assessment {

namespace {

void add_present(TextMap& out, const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return;
    std::string text(value);
    if (!json::is_valid_utf8(text)) return;
    out.insert_or_assign(name, std::move(text));
}

template <std::size_t N>
TextMap present(const std::array<const char*, N>& names) {
    TextMap out;
    for (const char* name : names) add_present(out, name);
    return out;
}

// The variables are read once: nothing in the process changes its
// environment (see platform/environment.hpp), and every request asks.
const TextMap& base_variables() {
    static constexpr std::array kBase{"CLIENT_WORKLOAD_ID", "KORVEL_RESOURCE_SET_ID"};
    static const TextMap values = present(kBase);
    return values;
}

const TextMap& kubernetes_variables() {
    static constexpr std::array kKubernetes{"K8S_POD_NAME", "K8S_NAMESPACE", "KUBERNETES_PROVIDER_ID"};
    static const TextMap values = present(kKubernetes);
    return values;
}

}  // namespace

OsAssessments get_os_assessment(const types::AssessmentSettings& settings) {
    OsAssessments out;
    out.environment = base_variables();
    if (settings.velder_deployment_model == types::VelderDeploymentModel::Kubernetes) {
        for (const auto& [name, value] : kubernetes_variables()) out.environment.insert_or_assign(name, value);
    }
    return out;
}

}  // namespace velder::assessment
