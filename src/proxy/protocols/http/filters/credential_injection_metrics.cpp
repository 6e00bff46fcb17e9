#include "proxy/protocols/http/filters/credential_injection_metrics.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "logging/log.hpp"

namespace velder::proxy {
namespace {

constexpr const char* kLogTarget = "korvel_proxy::protocols::shared::filters::credential_injection_metrics_handler";

using InjectionCounter = metrics::Counter<metrics::CredentialInjectionsTotalLabels>;

// This thread's part of the count of one outcome under one protocol, as
// record_credential_injection counts it: found once per family, protocol and
// outcome, then added to without building or comparing labels. A part stays
// valid while its family lives, and the memo holds the family. Out of line:
// it reads a thread_local.
[[gnu::noinline]] std::atomic<std::uint64_t>& injection_count(const std::shared_ptr<InjectionCounter>& family,
                                                              ConnectionProtocol protocol, bool failed) {
    struct Memo {
        std::shared_ptr<InjectionCounter> family;
        ConnectionProtocol protocol = ConnectionProtocol::Unspecified;
        std::atomic<std::uint64_t>* counts[2] = {nullptr, nullptr};  // success, failure
    };
    thread_local Memo memo;
    if (memo.family != family || memo.protocol != protocol) {
        // Emptied first: a throw on the way leaves a memo that matches nothing.
        memo.family.reset();
        memo.counts[0] = memo.counts[1] = nullptr;
        memo.protocol = protocol;
        memo.family = family;
    }
    std::atomic<std::uint64_t>*& count = memo.counts[failed ? 1 : 0];
    if (count == nullptr) {
        count = &family->value(metrics::CredentialInjectionsTotalLabels{std::string(connection_protocol_text(protocol)),
                                                                        std::string(failed ? "failure" : "success")});
    }
    return *count;
}

}  // namespace

void CredentialInjectionMetrics::apply(HttpFilterContext& context, WorkloadMessage&) {
    VELDER_LOG_DEBUG(kLogTarget, "CredentialInjectionMetrics filter start.");
    // Nothing was injected or tried: nothing to count.
    if (context.injection_results.empty()) return;
    const bool failed = std::ranges::find(context.injection_results, false) != context.injection_results.end();
    injection_count(metrics_.credential_injections, context.protocol, failed).fetch_add(1);
    VELDER_LOG_DEBUG(kLogTarget, "CredentialInjectionMetrics filter end.");
}

}  // namespace velder::proxy
