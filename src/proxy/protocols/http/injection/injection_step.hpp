#pragma once
// What the injecting filters (headers, query parameters, body, signing)
// share: the directive's HTTP injection spec, one resolver call with the
// context's inputs, and recording each attempt in the context.
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "caching/credentials_cache.hpp"
#include "credential_resolver/credential_resolver.hpp"
#include "directive/directive.hpp"
#include "directive/inject.hpp"
#include "proxy/protocols/http/http_filter.hpp"
#include "proxy/protocols/http/http_filter_context.hpp"

namespace velder::proxy {

// The directive's inject part, when its server workload has one.
const directive::VelderDirectiveFiltersInject* directive_inject(const directive::VelderDirective& directive) noexcept;

// The HTTP injection spec for the http and snowflake kinds, in the
// directive; null for the database kinds or without an inject part.
const types::VelderDirectiveFiltersInjectHTTP* http_injection_spec(const directive::VelderDirective& directive) noexcept;

// The gathering the injecting filters use unless a test gives its own: the
// one directive resolution uses.
credential_resolver::AssessmentGathering injection_assessment_gathering();

// Credentials go only where their directive says: to the origin it was
// asked for (host, port, and TLS or not), or to the one its service
// endpoint names. Nothing when the context's destination is that (or not
// decided yet); else the failure as a host mismatch is recorded: "Korvel:
// Directive host doesn't match original host: " and what differs, ".".
tl::expected<void, std::string> check_credential_destination(const HttpFilterContext& context);

// resolve_and_inject_credentials with the context's directive, directive
// request, control-plane client and collected data, and the assessments the
// directive was resolved with when the context has them (`gather` is then
// not used, unless debug logging is on). Requires a directive
// with an inject part; without a directive request, or for a destination
// check_credential_destination refuses, it fails with a text.
// The context belongs to the request's task, which awaits this to its end.
boost::asio::awaitable<tl::expected<directive::VelderDirectiveFiltersInject, std::string>> resolve_context_credentials(
    const HttpFilterContext& context, caching::CredentialsCacheHandle cache,
    credential_resolver::AssessmentGathering gather);

// resolve_context_credentials when it can finish without waiting, with the
// context's assessments: every credential cached and the cache's lock free
// (credential_resolver::resolve_cached_credentials_now), the result shared
// and immutable. Null otherwise, with debug logging on, and without a
// directive request or assessments in the context: nothing is changed or
// written then, and the caller awaits the resolution (also for a destination
// check_credential_destination refuses).
std::shared_ptr<const directive::VelderDirectiveFiltersInject> resolve_context_credentials_now(
    const HttpFilterContext& context, const caching::CredentialsCacheHandle& cache);

// The filters that resolve credentials: each holds a handle to the
// credentials cache and the assessment gathering it hands the resolver.
class CredentialInjectingFilter : public HttpFilter {
public:
    explicit CredentialInjectingFilter(caching::CredentialsCacheHandle credentials_cache,
                                       credential_resolver::AssessmentGathering gather = injection_assessment_gathering())
        : credentials_cache_(std::move(credentials_cache)), gather_(std::move(gather)) {}

protected:
    // resolve_context_credentials with this filter's cache and gathering; a
    // failure is recorded (and, with `log_target`, logged as "Resolve
    // variables failed: ...") and gives none. Same lifetime rule.
    boost::asio::awaitable<std::optional<directive::VelderDirectiveFiltersInject>> resolve_or_record(
        HttpFilterContext& context, const char* log_target);

    caching::CredentialsCacheHandle credentials_cache_;
    credential_resolver::AssessmentGathering gather_;
};

// One successful attempt: result Modified, true appended.
void record_injection(HttpFilterContext& context);
// One failed attempt: `message` as error_message, severity Error, false
// appended.
void record_injection_failure(HttpFilterContext& context, std::string message);

}  // namespace velder::proxy
