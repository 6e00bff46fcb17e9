#include "proxy/protocols/http/filters/body_injector.hpp"

#include "logging/log.hpp"
#include "credential_resolver/query_injection.hpp"
#include "proxy/protocols/http/request_body.hpp"
#include "types/filter_body.hpp"

namespace velder::proxy {

namespace {
constexpr const char* kTarget = "korvel_proxy::protocols::http::filters::body_injector";

// The request URI's path: "/" for an absolute URI without one.
std::string request_path(std::string_view target) {
    std::string_view path = credential_resolver::target_without_query(target);
    if (path.starts_with('/')) return std::string(path);
    const auto scheme_end = path.find("://");
    if (scheme_end == std::string_view::npos) return std::string(path);
    const auto slash = path.find('/', scheme_end + 3);
    return slash == std::string_view::npos ? "/" : std::string(path.substr(slash));
}
}  // namespace

boost::asio::awaitable<void> BodyInjector::filter(HttpFilterContext& context, WorkloadMessage& message) {
    VELDER_LOG_DEBUG(kTarget, "BodyInjector filter start.");
    if (!message.request || !context.directive) co_return;
    auto spec = http_injection_spec(*context.directive);
    if (!spec || spec->body_filters.empty()) {
        VELDER_LOG_DEBUG(kTarget, "No HTTP body injection in the directive.");
        co_return;
    }
    const std::string path = request_path(message.request->head.target);
    // No credential is fetched for a request the filters do not concern.
    if (!types::body_filters_for_path(*spec, path)) co_return;

    auto resolved = co_await resolve_or_record(context, kTarget);
    if (!resolved) co_return;
    auto filters = types::body_filters_for_path(*resolved->http_spec(), path);
    if (!filters) co_return;

    auto document = co_await read_request_body(context, message);
    if (!document) {
        // read_request_body wrote its reason where it had one.
        context.injection_results.push_back(false);
        co_return;
    }
    std::optional<std::string> failure;
    for (const auto& f : *filters) {
        auto applied = types::apply_body_filter(f, *document);
        if (!applied) {
            failure = "Error modifying body: " + applied.error();
            VELDER_LOG_ERROR(kTarget, "{}", *failure);
        }
    }
    if (failure) {
        record_injection_failure(context, std::move(*failure));
    } else {
        record_injection(context);
    }
    write_request_body(*message.request, *document);
    VELDER_LOG_DEBUG(kTarget, "BodyInjector filter end.");
}

}  // namespace velder::proxy
