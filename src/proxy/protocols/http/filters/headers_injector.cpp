#include "proxy/protocols/http/filters/headers_injector.hpp"

#include "logging/log.hpp"
#include "credential_resolver/header_injection.hpp"

namespace velder::proxy {

namespace {
constexpr const char* kTarget = "korvel_proxy::protocols::http::filters::headers_injector";
}

boost::asio::awaitable<void> HeadersInjector::filter(HttpFilterContext& context, WorkloadMessage& message) {
    VELDER_LOG_DEBUG(kTarget, "HeadersInjector filter start.");
    if (!message.request || !context.directive) co_return;
    // In the context's directive, which the filter leaves alone.
    const auto* spec = http_injection_spec(*context.directive);
    if (!spec || spec->header_filters.empty()) {
        VELDER_LOG_DEBUG(kTarget, "No HTTP Headers injection in the directive.");
        co_return;
    }
    auto resolved = co_await resolve_or_record(context, kTarget);
    if (!resolved) co_return;
    const auto& filters = resolved->http_spec()->header_filters;
    std::optional<std::string> failure;
    for (const auto& f : filters) {
        auto applied = credential_resolver::apply_header_filter(message.request->head.headers, f);
        if (!applied) {
            failure = "Header injection error: " + applied.error();
            VELDER_LOG_ERROR(kTarget, "{}", *failure);
        }
    }
    if (!filters.empty()) {
        // Every filter applied, or the attempt counts as failed.
        if (failure) {
            record_injection_failure(context, std::move(*failure));
        } else {
            record_injection(context);
        }
    }
    VELDER_LOG_DEBUG(kTarget, "HeadersInjector filter end.");
}

}  // namespace velder::proxy
