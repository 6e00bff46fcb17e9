#include "proxy/protocols/http/filters/query_parameters_injector.hpp"

#include "logging/log.hpp"
#include "credential_resolver/query_injection.hpp"
#include "proxy/protocols/http/filters/request_uri.hpp"

namespace velder::proxy {

namespace {
constexpr const char* kTarget = "korvel_proxy::protocols::http::filters::query_parameters_injector";
}

boost::asio::awaitable<void> QueryParametersInjector::filter(HttpFilterContext& context, WorkloadMessage& message) {
    VELDER_LOG_DEBUG(kTarget, "QueryParametersInjector filter start.");
    if (!context.directive) co_return;
    // In the context's directive, which the filter leaves alone.
    const auto* spec = http_injection_spec(*context.directive);
    if (!spec || spec->query_param_filters.empty()) {
        VELDER_LOG_DEBUG(kTarget, "No HTTP query parameter injection in the directive.");
        co_return;
    }
    if (!message.request) co_return;
    auto resolved = co_await resolve_or_record(context, nullptr);
    if (!resolved) co_return;
    const auto& filters = resolved->http_spec()->query_param_filters;
    std::string& target = message.request->head.target;
    auto rebuilt = credential_resolver::rewrite_query(target, filters);
    if (!rebuilt) {
        VELDER_LOG_ERROR(kTarget, "{}", rebuilt.error());
        record_injection_failure(context, std::move(rebuilt.error()));
        co_return;
    }
    if (auto old_uri = request_uri(message.request->head))
        VELDER_LOG_INFO(kTarget, "Replacing URI Query Parameters for {}", uri_without_query(*old_uri));
    target = std::move(*rebuilt);
    record_injection(context);
    VELDER_LOG_DEBUG(kTarget, "QueryParametersInjector filter end.");
}

}  // namespace velder::proxy
