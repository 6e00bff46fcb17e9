#include "proxy/protocols/http/filters/query_parameters_injector.hpp"

#include "logging/line_throttle.hpp"
#include "logging/log.hpp"
#include "credential_resolver/query_injection.hpp"
#include "proxy/protocols/http/filters/request_uri.hpp"

namespace velder::proxy {

namespace {
constexpr const char* kTarget = "korvel_proxy::protocols::http::filters::query_parameters_injector";

// Failures here repeat alike for every request (a broken directive, an
// unreachable control plane, a client's odd input): one line per kind a
// second, with the count.
logging::RepeatedLines& failure_lines() {
    static logging::RepeatedLines lines;
    return lines;
}

// The directive has query parameter filters (with or without a request).
bool has_filters(const HttpFilterContext& context) {
    const auto* spec = http_injection_spec(*context.directive);
    return spec != nullptr && !spec->query_param_filters.empty();
}

// Rewrites the query with the resolved filters and records the attempt.
void inject_query(HttpFilterContext& context, http::Request& request,
                  const directive::VelderDirectiveFiltersInject& resolved) {
    const auto& filters = resolved.http_spec()->query_param_filters;
    std::string& target = request.head.target;
    auto rebuilt = credential_resolver::rewrite_query(target, filters);
    if (!rebuilt) {
        failure_lines().write(logging::Level::error, kTarget, rebuilt.error());
        record_injection_failure(context, std::move(rebuilt.error()));
        return;
    }
    if (auto old_uri = request_uri(request.head))
        VELDER_LOG_INFO(kTarget, "Replacing URI Query Parameters for {}", uri_without_query(*old_uri));
    target = std::move(*rebuilt);
    record_injection(context);
    VELDER_LOG_DEBUG(kTarget, "QueryParametersInjector filter end.");
}
}  // namespace

HttpFilter::Now QueryParametersInjector::filter_now(HttpFilterContext& context, WorkloadMessage& message) {
    const bool filters = context.directive && has_filters(context);
    if (filters && message.request) {
        auto resolved = resolve_context_credentials_now(context, credentials_cache_);
        if (!resolved) return Now::must_wait;
        VELDER_LOG_DEBUG(kTarget, "QueryParametersInjector filter start.");
        inject_query(context, *message.request, *resolved);
        return Now::done;
    }
    VELDER_LOG_DEBUG(kTarget, "QueryParametersInjector filter start.");
    if (context.directive && !filters)
        VELDER_LOG_DEBUG(kTarget, "No HTTP query parameter injection in the directive.");
    return Now::done;
}

boost::asio::awaitable<void> QueryParametersInjector::filter(HttpFilterContext& context, WorkloadMessage& message) {
    VELDER_LOG_DEBUG(kTarget, "QueryParametersInjector filter start.");
    if (!context.directive) co_return;
    if (!has_filters(context)) {
        VELDER_LOG_DEBUG(kTarget, "No HTTP query parameter injection in the directive.");
        co_return;
    }
    if (!message.request) co_return;
    auto resolved = co_await resolve_or_record(context, nullptr);
    if (!resolved) co_return;
    inject_query(context, *message.request, *resolved);
}

}  // namespace velder::proxy
