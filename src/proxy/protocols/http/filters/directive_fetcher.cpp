#include "proxy/protocols/http/filters/directive_fetcher.hpp"

#include "directive/directive_request.hpp"
#include "http/fields.hpp"
#include "logging/line_throttle.hpp"
#include "logging/log.hpp"
#include "proxy/protocols/http/filters/origin.hpp"
#include "proxy/protocols/http/filters/request_uri.hpp"
#include "proxy/resolution/directive_resolution.hpp"

namespace velder::proxy {
namespace {

constexpr const char* kLogTarget = "korvel_proxy::protocols::http::filters::directive_fetcher";

// Failures here repeat alike for every request (a broken directive, an
// unreachable control plane, a client's odd input): one line per kind a
// second, with the count.
logging::RepeatedLines& failure_lines() {
    static logging::RepeatedLines lines;
    return lines;
}

// What new_directive_request makes of the decided origin and the client
// (both present). Each part converts to its field where the field stays: a
// request made of these is built in place, no text moved or assigned.
struct ConnectionOfContext {
    const HttpFilterContext& context;
    operator directive::ConnectionInfo() const {
        return directive::ConnectionInfo{context.proxy_port,        context.client_addr->ip,
                                         context.client_addr->port, http::detail::BuiltText{context.origin->host},
                                         context.origin->port,      http::detail::BuiltText{"TCP"}};
    }
};

http::detail::BuiltText request_version() { return http::detail::BuiltText{directive::kDirectiveRequestVersion}; }

// The directive is asked for the request's origin. Without the Host check
// before it (no origin decided), the Host alone names the target.
tl::expected<directive::DirectiveRequest, std::string> build_directive_request(const HttpFilterContext& context) {
    if (context.origin && context.client_addr) {
        return tl::expected<directive::DirectiveRequest, std::string>(tl::in_place, ConnectionOfContext{context},
                                                                      request_version());
    }
    tl::expected<RequestTarget, std::string> target{tl::unexpect, std::string()};
    if (context.origin) {
        target = RequestTarget{context.origin->host, context.origin->port};
    } else {
        target = resolve_target_from_host_header(context);
    }
    if (!target) return tl::make_unexpected(std::move(target.error()));
    if (!context.client_addr) return tl::make_unexpected(std::string("Could not get source addr!"));
    return directive::new_directive_request(*context.client_addr, std::move(target->host), target->port, "TCP",
                                            context.proxy_port);
}

void record_failure(const DirectiveResolutionError& error, HttpFilterContext& context) {
    using Kind = DirectiveResolutionError::Kind;
    switch (error.kind()) {
        case Kind::CannotGetDirective:
            // Not an error of the request: it goes on without a directive.
            context.severity = directive::EventSeverity::Warning;
            return;
        case Kind::CannotParseDirective:
            VELDER_LOG_SPACED(failure_lines(), logging::Level::error, kLogTarget,
                              "Unable to parse directive: " + error.message(), "Unable to parse directive: {}",
                              error.message());
            context.error_message = "Korvel: Unable to parse directive.";
            break;
        case Kind::CannotGetCredential:
            VELDER_LOG_SPACED(failure_lines(), logging::Level::error, kLogTarget,
                              "Unable to fetch directive credential: " + error.message(),
                              "Unable to fetch directive credential: {}", error.message());
            context.error_message = "Korvel: Unable to fetch directive credential.";
            break;
        case Kind::DirectiveHostMismatch:
            failure_lines().write(logging::Level::error, kLogTarget, error.message());
            context.error_message = "Korvel: Directive host doesn't match original host: " + error.message() + ".";
            break;
    }
    context.severity = directive::EventSeverity::Error;
}

}  // namespace

std::optional<std::string> header_value(const HttpFilterContext& context, std::string_view name) {
    for (const auto& [n, v] : context.headers) {
        if (n == name) return v;
    }
    return std::nullopt;
}

tl::expected<RequestTarget, std::string> resolve_target_from_host_header(const HttpFilterContext& context) {
    const auto host = header_value(context, "host");
    if (!host) return tl::make_unexpected(std::string("Missing host Header!"));
    auto parsed = parse_host_header(*host);
    if (!parsed) return tl::make_unexpected(std::move(parsed.error()));
    // The rule of decide_origin: the scheme x-forwarded-proto names, in any
    // letter case, else http.
    const auto forwarded = header_value(context, "x-forwarded-proto");
    const auto scheme = forwarded ? read_origin_scheme(*forwarded) : std::nullopt;
    const std::uint16_t port = parsed->port.value_or(default_port(scheme.value_or(OriginScheme::http)));
    return RequestTarget{std::move(parsed->host), port};
}

namespace {

// The resolution of the context's directive request from warm caches, taken
// into the context.
void take_resolution(HttpFilterContext& context, std::shared_ptr<const assessment::Assessments> assessments,
                     SharedDirectiveResolution resolved) {
    VELDER_LOG_DEBUG(kLogTarget, "DirectiveFetcher filter start.");
    log_gathered_for_request_now(*context.directive_request);
    context.assessments = std::move(assessments);
    if (resolved) {
        context.directive = std::move(*resolved);
    } else {
        record_failure(resolved.error(), context);
    }
    VELDER_LOG_DEBUG(kLogTarget, "DirectiveFetcher filter end.");
}

}  // namespace

HttpFilter::Now DirectiveFetcher::filter_now(HttpFilterContext& context, WorkloadMessage& message) {
    if (!message.request || context.directive) {
        VELDER_LOG_DEBUG(kLogTarget, "DirectiveFetcher filter start.");
        // A tunnel's request comes with the tunnel's directive but without
        // assessments, which its credentials and functions then gathered
        // again, waiting, at every request: it takes the thread's when they
        // are at hand (null otherwise, and those filters gather as before).
        if (message.request && !context.assessments && context.directive_request)
            context.assessments = gather_shared_for_request_now(*context.directive_request);
        return Now::done;
    }
    if (!context.directive_request && context.origin && context.client_addr) {
        // Mostly the request is made where it stays, and taken back should
        // a cache be cold: the context is then as it was.
        const directive::DirectiveRequest& request =
            context.directive_request.emplace(ConnectionOfContext{context}, request_version());
        auto assessments = gather_shared_for_request_now(request);
        auto resolved =
            assessments ? resolve_directive_for_target_now(request, directive_cache_, assessments) : std::nullopt;
        if (!resolved) {
            context.directive_request.reset();
            return Now::must_wait;
        }
        take_resolution(context, std::move(assessments), std::move(*resolved));
        return Now::done;
    }
    auto request = build_directive_request(context);
    if (!request) {
        VELDER_LOG_DEBUG(kLogTarget, "DirectiveFetcher filter start.");
        VELDER_LOG_SPACED(failure_lines(), logging::Level::error, kLogTarget,
                          "Could not build directive req: " + request.error(),
                          "Could not build directive req for {}: {}", context.uri, request.error());
        context.severity = directive::EventSeverity::Warning;
        return Now::done;
    }
    // Warm caches: the assessments and the directive at hand.
    auto assessments = gather_shared_for_request_now(*request);
    if (!assessments) return Now::must_wait;
    auto resolved = resolve_directive_for_target_now(*request, directive_cache_, assessments);
    if (!resolved) return Now::must_wait;
    context.directive_request = std::move(*request);
    take_resolution(context, std::move(assessments), std::move(*resolved));
    return Now::done;
}

boost::asio::awaitable<void> DirectiveFetcher::filter(HttpFilterContext& context, WorkloadMessage& message) {
    VELDER_LOG_DEBUG(kLogTarget, "DirectiveFetcher filter start.");
    // A tunnel hands its directive to every request it carries.
    if (!message.request || context.directive) co_return;

    auto request = build_directive_request(context);
    if (!request) {
        VELDER_LOG_SPACED(failure_lines(), logging::Level::error, kLogTarget,
                          "Could not build directive req: " + request.error(),
                          "Could not build directive req for {}: {}", context.uri, request.error());
        context.severity = directive::EventSeverity::Warning;
        co_return;
    }
    context.directive_request = std::move(*request);

    context.assessments = share_assessments(co_await gather_for_request(*context.directive_request));
    auto resolved = co_await resolve_directive_for_target_with(*context.directive_request, context.control_plane_client,
                                                               directive_cache_, context.assessments);
    if (resolved) {
        context.directive = std::move(*resolved);
    } else {
        record_failure(resolved.error(), context);
    }
    VELDER_LOG_DEBUG(kLogTarget, "DirectiveFetcher filter end.");
}

}  // namespace velder::proxy
