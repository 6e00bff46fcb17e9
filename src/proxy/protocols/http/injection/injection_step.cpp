#include "proxy/protocols/http/injection/injection_step.hpp"

#include "logging/line_throttle.hpp"
#include "logging/log.hpp"
#include "proxy/resolution/directive_resolution.hpp"
#include "types/options_assessment.hpp"

namespace velder::proxy {

namespace {

// Failures here repeat alike for every request (a broken directive, an
// unreachable control plane, a client's odd input): one line per kind a
// second, with the count.
logging::RepeatedLines& failure_lines() {
    static logging::RepeatedLines lines;
    return lines;
}

}  // namespace

const directive::VelderDirectiveFiltersInject* directive_inject(const directive::VelderDirective& directive) noexcept {
    const auto& filters = directive.server_workload.filters;
    return filters ? &filters->inject : nullptr;
}

const types::VelderDirectiveFiltersInjectHTTP* http_injection_spec(const directive::VelderDirective& directive) noexcept {
    const auto* inject = directive_inject(directive);
    return inject == nullptr ? nullptr : inject->http_spec();
}

credential_resolver::AssessmentGathering injection_assessment_gathering() { return default_assessment_gathering(); }

namespace {

// The origin the credentials are for, read in place: every injecting filter
// of every request checks it.
struct ExpectedOrigin {
    OriginScheme scheme;
    std::string_view host;
    std::uint16_t port;
};

}  // namespace

tl::expected<void, std::string> check_credential_destination(const HttpFilterContext& context) {
    if (!context.destination || !context.directive) return {};
    ExpectedOrigin expected;
    if (const auto& endpoint = context.directive->server_workload.service_endpoint) {
        expected = {endpoint->tls ? OriginScheme::https : OriginScheme::http, endpoint->host, endpoint->port};
    } else if (context.directive_request) {
        // The request for the directive names no scheme: it was asked for
        // with the origin's (a decrypted tunnel's is https).
        const auto& asked = context.directive_request->connection_info;
        const OriginScheme scheme = context.origin             ? context.origin->scheme
                                    : context.decrypted_tunnel ? OriginScheme::https
                                                               : OriginScheme::http;
        expected = {scheme, asked.target_host, asked.target_port};
    } else {
        return {};  // nothing to resolve credentials for
    }
    const Origin& destination = *context.destination;
    if (expected.scheme == destination.scheme && expected.host == destination.host &&
        expected.port == destination.port)
        return {};
    return tl::make_unexpected("Korvel: Directive host doesn't match original host: Directive origin '" +
                               origin_text(Origin{expected.scheme, std::string(expected.host), expected.port}) +
                               "' does not match the destination '" + origin_text(destination) + "'.");
}

boost::asio::awaitable<tl::expected<directive::VelderDirectiveFiltersInject, std::string>> resolve_context_credentials(
    const HttpFilterContext& context, caching::CredentialsCacheHandle cache,
    credential_resolver::AssessmentGathering gather) {
    if (!context.directive_request)
        co_return tl::make_unexpected(std::string("No directive request in the context to resolve credentials for"));
    if (auto same = check_credential_destination(context); !same)
        co_return tl::make_unexpected(std::move(same.error()));
    directive::VelderDirectiveFiltersInject inject = *directive_inject(*context.directive);
    // The directive was resolved with assessments of this request: the same
    // serve the credentials. With debug logging on, they are gathered again
    // so that the gathering's debug lines stay as they were.
    if (context.assessments && !logging::enabled(logging::Level::debug)) {
        co_return co_await credential_resolver::resolve_and_inject_credentials_with(
            context.directive->id, directive::clone_directive_request(*context.directive_request),
            context.control_plane_client, std::move(cache), context.collected_data, std::move(inject),
            context.assessments, context.credentials_instant);
    }
    co_return co_await credential_resolver::resolve_and_inject_credentials(
        context.directive->id, directive::clone_directive_request(*context.directive_request),
        context.control_plane_client, std::move(cache), context.collected_data, std::move(inject),
        types::assessment_settings_from_args(), std::move(gather), context.credentials_instant);
}

[[gnu::noinline]] std::shared_ptr<const directive::VelderDirectiveFiltersInject> resolve_context_credentials_now(
    const HttpFilterContext& context, const caching::CredentialsCacheHandle& cache) {
    if (!context.directive_request || !context.assessments || logging::enabled(logging::Level::debug)) return nullptr;
    if (!check_credential_destination(context)) return nullptr;
    // The injection resolved last on this thread and what it was resolved
    // from: the filters of one request, and the next requests of one client,
    // resolve the same injection from the same cache entries. The shared
    // inputs are immutable: a match by identity is a match by value.
    struct Memo {
        std::shared_ptr<const directive::VelderDirective> directive;
        std::shared_ptr<const assessment::Assessments> assessments;
        caching::SharedCollectedData collected;
        caching::CredentialsCacheHandle cache;
        caching::CredentialsStamp stamp;
        std::shared_ptr<const directive::VelderDirectiveFiltersInject> resolved;
    };
    thread_local Memo memo;
    if (memo.resolved && memo.directive == context.directive && memo.assessments == context.assessments &&
        memo.collected == context.collected_data && memo.cache == cache &&
        caching::stamp_holds(cache, memo.stamp, context.credentials_instant))
        return memo.resolved;
    memo = Memo{};
    caching::CredentialsStamp stamp;
    auto resolved = credential_resolver::resolve_cached_credentials_now(
        context.directive->id, cache, context.collected_data, *directive_inject(*context.directive),
        context.assessments, &stamp, context.credentials_instant);
    if (!resolved) return nullptr;
    memo = Memo{context.directive, context.assessments, context.collected_data, cache, stamp,
                std::make_shared<const directive::VelderDirectiveFiltersInject>(std::move(*resolved))};
    return memo.resolved;
}

boost::asio::awaitable<std::optional<directive::VelderDirectiveFiltersInject>>
CredentialInjectingFilter::resolve_or_record(HttpFilterContext& context, const char* log_target) {
    auto resolved = co_await resolve_context_credentials(context, credentials_cache_, gather_);
    if (resolved) co_return std::move(*resolved);
    // Each filter's line is its own kind: one request may fail in several.
    if (log_target != nullptr)
        VELDER_LOG_SPACED(failure_lines(), logging::Level::error, log_target,
                          std::string(log_target) + ": " + resolved.error(), "Resolve variables failed: {}",
                          resolved.error());
    record_injection_failure(context, std::move(resolved.error()));
    co_return std::nullopt;
}

void record_injection(HttpFilterContext& context) {
    context.result = controlplane::OutcomeResult::Modified;
    context.injection_results.push_back(true);
}

void record_injection_failure(HttpFilterContext& context, std::string message) {
    context.error_message = std::move(message);
    context.severity = directive::EventSeverity::Error;
    context.injection_results.push_back(false);
}

}  // namespace velder::proxy
