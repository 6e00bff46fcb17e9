#include "proxy/protocols/http/filters/body_injector.hpp"

#include "logging/line_throttle.hpp"
#include "logging/log.hpp"
#include "proxy/protocols/http/filters/request_uri.hpp"
#include "proxy/protocols/http/request_body.hpp"
#include "types/filter_body.hpp"

namespace velder::proxy {

namespace {
constexpr const char* kTarget = "korvel_proxy::protocols::http::filters::body_injector";

// Failures here repeat alike for every request (a broken directive, an
// unreachable control plane, a client's odd input): one line per kind a
// second, with the count.
logging::RepeatedLines& failure_lines() {
    static logging::RepeatedLines lines;
    return lines;
}

// The request URI's path: "/" for an empty one with a scheme, empty without
// either.
std::string request_path(const http::RequestHead& head) {
    auto uri = request_uri(head);
    if (!uri) return {};
    if (uri->path.empty() && !uri->scheme.empty()) return "/";
    return uri->path;
}

// The request has body filters for its path: the awaited part of the
// filter (credentials, the body) has work.
bool has_work(const HttpFilterContext& context, const WorkloadMessage& message) {
    if (!message.request || !context.directive) return false;
    const auto* spec = http_injection_spec(*context.directive);
    if (!spec || spec->body_filters.empty()) return false;
    return types::body_filters_for_path(*spec, request_path(message.request->head)).has_value();
}
}  // namespace

HttpFilter::Now BodyInjector::filter_now(HttpFilterContext& context, WorkloadMessage& message) {
    if (has_work(context, message)) return Now::must_wait;
    VELDER_LOG_DEBUG(kTarget, "BodyInjector filter start.");
    if (!message.request || !context.directive) return Now::done;
    const auto* spec = http_injection_spec(*context.directive);
    if (!spec || spec->body_filters.empty()) VELDER_LOG_DEBUG(kTarget, "No HTTP body injection in the directive.");
    return Now::done;
}

boost::asio::awaitable<void> BodyInjector::filter(HttpFilterContext& context, WorkloadMessage& message) {
    VELDER_LOG_DEBUG(kTarget, "BodyInjector filter start.");
    if (!message.request || !context.directive) co_return;
    // In the context's directive, which the filter leaves alone.
    const auto* spec = http_injection_spec(*context.directive);
    if (!spec || spec->body_filters.empty()) {
        VELDER_LOG_DEBUG(kTarget, "No HTTP body injection in the directive.");
        co_return;
    }
    const std::string path = request_path(message.request->head);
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
            failure_lines().write(logging::Level::error, kTarget, *failure);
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
