#include "proxy/protocols/http/filters/credential_injection_metrics.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include "logging/log.hpp"

namespace velder::proxy {
namespace {

constexpr const char* kLogTarget = "korvel_proxy::protocols::shared::filters::credential_injection_metrics_handler";

}  // namespace

void CredentialInjectionMetrics::apply(HttpFilterContext& context, WorkloadMessage&) {
    VELDER_LOG_DEBUG(kLogTarget, "CredentialInjectionMetrics filter start.");
    // Nothing was injected or tried: nothing to count.
    if (context.injection_results.empty()) return;
    const bool failed = std::ranges::find(context.injection_results, false) != context.injection_results.end();
    metrics::record_credential_injection(metrics_, std::optional<ConnectionProtocol>(context.protocol),
                                         std::optional<std::string>(failed ? "failure" : "success"));
    VELDER_LOG_DEBUG(kLogTarget, "CredentialInjectionMetrics filter end.");
}

}  // namespace velder::proxy
