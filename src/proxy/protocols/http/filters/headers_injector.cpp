#include "proxy/protocols/http/filters/headers_injector.hpp"

#include "logging/line_throttle.hpp"
#include "logging/log.hpp"
#include "credential_resolver/header_injection.hpp"

namespace velder::proxy {

namespace {
constexpr const char* kTarget = "korvel_proxy::protocols::http::filters::headers_injector";

// Failures here repeat alike for every request (a broken directive, an
// unreachable control plane, a client's odd input): one line per kind a
// second, with the count.
logging::RepeatedLines& failure_lines() {
    static logging::RepeatedLines lines;
    return lines;
}

// The directive has header filters for the request.
bool has_work(const HttpFilterContext& context, const WorkloadMessage& message) {
    if (!message.request || !context.directive) return false;
    const auto* spec = http_injection_spec(*context.directive);
    return spec != nullptr && !spec->header_filters.empty();
}

// Applies the resolved filters and records the attempt.
void inject_headers(HttpFilterContext& context, http::Request& request,
                    const directive::VelderDirectiveFiltersInject& resolved) {
    const auto& filters = resolved.http_spec()->header_filters;
    std::optional<std::string> failure;
    for (const auto& f : filters) {
        auto applied = credential_resolver::apply_header_filter(request.head.headers, f);
        if (!applied) {
            failure = "Header injection error: " + applied.error();
            failure_lines().write(logging::Level::error, kTarget, *failure);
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
}  // namespace

HttpFilter::Now HeadersInjector::filter_now(HttpFilterContext& context, WorkloadMessage& message) {
    if (has_work(context, message)) {
        auto resolved = resolve_context_credentials_now(context, credentials_cache_);
        if (!resolved) return Now::must_wait;
        VELDER_LOG_DEBUG(kTarget, "HeadersInjector filter start.");
        inject_headers(context, *message.request, *resolved);
        return Now::done;
    }
    VELDER_LOG_DEBUG(kTarget, "HeadersInjector filter start.");
    if (message.request && context.directive)
        VELDER_LOG_DEBUG(kTarget, "No HTTP Headers injection in the directive.");
    return Now::done;
}

boost::asio::awaitable<void> HeadersInjector::filter(HttpFilterContext& context, WorkloadMessage& message) {
    VELDER_LOG_DEBUG(kTarget, "HeadersInjector filter start.");
    if (!message.request || !context.directive) co_return;
    if (!has_work(context, message)) {
        VELDER_LOG_DEBUG(kTarget, "No HTTP Headers injection in the directive.");
        co_return;
    }
    auto resolved = co_await resolve_or_record(context, kTarget);
    if (!resolved) co_return;
    inject_headers(context, *message.request, *resolved);
}

}  // namespace velder::proxy
