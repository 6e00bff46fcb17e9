#include "proxy/protocols/http/filters/headers_injector.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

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

// The filters of the injection prepared last on this thread: a resolved
// injection is shared and immutable, and serves one client's requests one
// after another. Out of line: it reads a thread_local.
[[gnu::noinline]] const std::vector<credential_resolver::PreparedHeaderFilter>& prepared_filters(
    const std::shared_ptr<const directive::VelderDirectiveFiltersInject>& resolved) {
    struct Memo {
        // Held: the views of the prepared filters are its values.
        std::shared_ptr<const directive::VelderDirectiveFiltersInject> resolved;
        std::vector<credential_resolver::PreparedHeaderFilter> filters;
    };
    thread_local Memo memo;
    if (memo.resolved != resolved) {
        // Emptied first: a throw on the way leaves a memo that matches nothing.
        memo.resolved.reset();
        memo.filters = credential_resolver::prepare_header_filters(resolved->http_spec()->header_filters);
        memo.resolved = resolved;
    }
    return memo.filters;
}

// Records the attempt of `count` filters, `failure` the last one's that failed.
void record_attempt(HttpFilterContext& context, std::size_t count, std::optional<std::string> failure) {
    if (count != 0) {
        // Every filter applied, or the attempt counts as failed.
        if (failure) {
            record_injection_failure(context, std::move(*failure));
        } else {
            record_injection(context);
        }
    }
    VELDER_LOG_DEBUG(kTarget, "HeadersInjector filter end.");
}

// Applies each filter with `apply` and records the attempt.
template <typename Filters, typename Apply>
void apply_and_record(HttpFilterContext& context, http::Request& request, const Filters& filters, Apply apply) {
    std::optional<std::string> failure;
    for (const auto& f : filters) {
        auto applied = apply(request.head.headers, f);
        if (!applied) {
            failure = "Header injection error: " + applied.error();
            failure_lines().write(logging::Level::error, kTarget, *failure);
        }
    }
    record_attempt(context, filters.size(), std::move(failure));
}

// Applies the resolved filters and records the attempt.
void inject_headers(HttpFilterContext& context, http::Request& request,
                    const directive::VelderDirectiveFiltersInject& resolved) {
    apply_and_record(context, request, resolved.http_spec()->header_filters,
                     [](http::HeaderList& headers, const auto& f) {
                         return credential_resolver::apply_header_filter(headers, f);
                     });
}

// The same with the filters prepared once for a shared injection.
void inject_headers(HttpFilterContext& context, http::Request& request,
                    const std::shared_ptr<const directive::VelderDirectiveFiltersInject>& resolved) {
    apply_and_record(context, request, prepared_filters(resolved), [](http::HeaderList& headers, const auto& f) {
        return credential_resolver::apply_prepared_header_filter(headers, f);
    });
}
}  // namespace

HttpFilter::Now HeadersInjector::filter_now(HttpFilterContext& context, WorkloadMessage& message) {
    if (has_work(context, message)) {
        auto resolved = resolve_context_credentials_now(context, credentials_cache_);
        if (!resolved) return Now::must_wait;
        VELDER_LOG_DEBUG(kTarget, "HeadersInjector filter start.");
        inject_headers(context, *message.request, resolved);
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
