#include "proxy/resolution/directive_resolution.hpp"

#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "assessment/agent_assessment.hpp"
#include "assessment/gathering.hpp"
#include "logging/log.hpp"
#include "types/options_store.hpp"

namespace velder::proxy {

namespace asio = boost::asio;

namespace {

caching::AssessmentTexts assessment_texts(const assessment::Assessments& a) {
    return caching::AssessmentTexts::from_request_texts(assessment::agent_assessment_json(a),
                                                        assessment::workload_assessment_json(a));
}

// The last key made on this thread and what it was made of. The assessments
// change only when the gatherer's facts do, and a worker serves the same few
// targets over and over: most lookups find both unchanged and skip the
// assessments' JSON, the request's JSON and the key's SHA-256. Comparing the
// records is far cheaper than writing them out, and the shared assessments
// of one request compare by identity.
struct CacheKeyMemo {
    // Immutable while shared: a match by address is a match by value.
    std::shared_ptr<const assessment::Assessments> assessments;
    caching::AssessmentTexts texts;
    // The request the key was made of, source port 0; none: to be made.
    std::optional<directive::DirectiveRequest> keyed;
    std::string key;
    // The key of a call with debug logging on, which makes it afresh.
    std::string fresh;
};

// Equal but for the source port, which the key leaves out.
bool same_key_request(const directive::DirectiveRequest& a, const directive::DirectiveRequest& b) {
    const auto& x = a.connection_info;
    const auto& y = b.connection_info;
    return x.proxy_port == y.proxy_port && x.target_port == y.target_port && x.source_ip == y.source_ip &&
           x.target_host == y.target_host && x.transport_protocol == y.transport_protocol && a.version == b.version;
}

// The key, valid until the next call on this thread. `shared`, when given,
// holds `assessments`.
[[gnu::noinline]] const std::string& memo_cache_key(const directive::DirectiveRequest& request,
                                                    const assessment::Assessments& assessments,
                                                    const std::shared_ptr<const assessment::Assessments>* shared) {
    thread_local CacheKeyMemo memo;
    // The key's debug line is written only where the key is made.
    if (logging::enabled(logging::Level::debug)) {
        directive::DirectiveRequest keyed = directive::clone_directive_request(request);
        keyed.connection_info.source_port = 0;
        memo.fresh = caching::directive_cache_key(keyed, assessment_texts(assessments));
        return memo.fresh;
    }
    if (!memo.assessments || (memo.assessments.get() != &assessments && *memo.assessments != assessments)) {
        // Emptied first: a throw on the way leaves a memo that matches nothing.
        memo.assessments.reset();
        memo.keyed.reset();
        memo.texts = assessment_texts(assessments);
        memo.assessments = shared != nullptr ? *shared : std::make_shared<const assessment::Assessments>(assessments);
    } else if (shared != nullptr && memo.assessments != *shared) {
        // Equal: the one in use now matches by identity next time.
        memo.assessments = *shared;
    }
    if (!memo.keyed || !same_key_request(*memo.keyed, request)) {
        memo.keyed.reset();
        directive::DirectiveRequest keyed = request;
        keyed.connection_info.source_port = 0;
        memo.key = caching::directive_cache_key(keyed, memo.texts);
        memo.keyed = std::move(keyed);
    }
    return memo.key;
}

}  // namespace

AssessmentGathering default_assessment_gathering() {
    return [](types::AssessmentSettings settings, net::SocketAddress client) -> asio::awaitable<assessment::Assessments> {
        co_return co_await assessment::gather_assessments_for(std::move(settings), client);
    };
}

std::string resolution_cache_key(const directive::DirectiveRequest& request,
                                 const assessment::Assessments& assessments) {
    return memo_cache_key(request, assessments, nullptr);
}

namespace {

// The thread's last share (one for both overloads below).
[[gnu::noinline]] std::shared_ptr<const assessment::Assessments>& last_shared_assessments() {
    thread_local std::shared_ptr<const assessment::Assessments> last;
    return last;
}

// The thread's last share while equal, else a new one made from `assessments`
// (copied or moved, as given).
template <class A>
std::shared_ptr<const assessment::Assessments> share_as_last(A&& assessments) {
    auto& last = last_shared_assessments();
    if (last && *last == assessments) return last;
    last.reset();
    last = std::make_shared<const assessment::Assessments>(std::forward<A>(assessments));
    return last;
}

}  // namespace

std::shared_ptr<const assessment::Assessments> share_assessments(const assessment::Assessments& assessments) {
    return share_as_last(assessments);
}

std::shared_ptr<const assessment::Assessments> share_assessments(assessment::Assessments&& assessments) {
    return share_as_last(std::move(assessments));
}

DirectiveResolutionError map_commands_error(const controlplane::CommandsError& error) {
    if (error.kind() == controlplane::CommandsError::Kind::PayloadParseFailure)
        return DirectiveResolutionError::cannot_parse_directive(error.text().value_or(std::string()));
    return DirectiveResolutionError::cannot_get_directive(error.display());
}

namespace {

// The target host checks of resolve_directive_for_target.
std::optional<DirectiveResolutionError> target_check_error(const directive::VelderDirective& resolved,
                                                           const directive::DirectiveRequest& request) {
    if (auto valid = validate_target_hostname(resolved); !valid)
        return DirectiveResolutionError::cannot_parse_directive(std::move(valid.error()));
    if (auto same = directive_host_mismatch_message(resolved, request.connection_info.target_host); !same)
        return DirectiveResolutionError::directive_host_mismatch(std::move(same.error()));
    return std::nullopt;
}

template <typename Resolution>
Resolution checked_for_target(Resolution resolved, const directive::DirectiveRequest& request) {
    if (!resolved) return resolved;
    if constexpr (std::is_same_v<Resolution, SharedDirectiveResolution>) {
        if (auto error = target_check_error(**resolved, request)) return tl::make_unexpected(std::move(*error));
    } else {
        if (auto error = target_check_error(*resolved, request)) return tl::make_unexpected(std::move(*error));
    }
    return resolved;
}

// An unexpired cache entry, shared, or on a miss resolve_directive. The
// assessments are the caller's, alive until this completes.
asio::awaitable<SharedDirectiveResolution> lookup_or_resolve(directive::DirectiveRequest request,
                                                             std::shared_ptr<controlplane::ControlPlaneClient> client,
                                                             caching::DirectiveCacheHandle cache,
                                                             const assessment::Assessments& assessments) {
    auto hit = co_await caching::lookup_cached_directive(cache, memo_cache_key(request, assessments, nullptr));
    if (hit) co_return std::move(*hit);
    auto resolved =
        co_await resolve_directive(std::move(request), std::move(client), assessments, std::move(cache));
    if (!resolved) co_return tl::make_unexpected(std::move(resolved.error()));
    co_return std::make_shared<const directive::VelderDirective>(std::move(*resolved));
}

}  // namespace

asio::awaitable<assessment::Assessments> gather_for_request(const directive::DirectiveRequest& request,
                                                            AssessmentGathering gather) {
    const auto& info = request.connection_info;
    const net::SocketAddress client{info.source_ip, info.source_port};
    // Without a gathering of the caller's, the default one's call itself.
    assessment::Assessments assessments;
    if (gather) {
        assessments = co_await gather(types::assessment_settings_from_args(), client);
    } else {
        assessments = co_await assessment::gather_assessments_for(types::assessment_settings_from_args(), client);
    }
    if (logging::enabled(logging::Level::debug)) {
        // The assessments carry signed cloud requests and identity tokens.
        std::string shown;
        assessment::serialize_assessments_for_log(assessments, shown);
        VELDER_LOG_DEBUG(kResolversLogTarget, "Assessment is: {}", shown);
    }
    co_return assessments;
}

namespace {

// The settings of the options, made once per options record on this thread:
// a record never changes, and making them copies the URL and the AWS texts.
// Records are never freed, so an address names one record alone.
[[gnu::noinline]] const types::AssessmentSettings& settings_from_args() {
    struct Memo {
        const types::VelderExternalArgs* args = nullptr;
        types::AssessmentSettings settings;
    };
    thread_local Memo memo;
    const types::VelderExternalArgs* args = &types::global_args_ref();
    if (memo.args != args) {
        memo.args = nullptr;
        memo.settings = types::assessment_settings_from_args();
        memo.args = args;
    }
    return memo.settings;
}

net::SocketAddress source_of(const directive::DirectiveRequest& request) {
    return net::SocketAddress{request.connection_info.source_ip, request.connection_info.source_port};
}

}  // namespace

std::optional<assessment::Assessments> gather_for_request_now(const directive::DirectiveRequest& request) {
    return assessment::gather_assessments_for_now(settings_from_args(), source_of(request));
}

void log_gathered_for_request_now(const directive::DirectiveRequest& request) {
    assessment::log_gathered_now(settings_from_args(), source_of(request));
}

namespace {

// The thread's last gathering without waiting: what it went by and its share.
struct GatheredMemo {
    assessment::GatheringNowTrace trace;
    std::shared_ptr<const assessment::Assessments> shared;
};

[[gnu::noinline]] GatheredMemo& gathered_memo() {
    thread_local GatheredMemo memo;
    return memo;
}

}  // namespace

std::shared_ptr<const assessment::Assessments> gather_shared_for_request_now(
    const directive::DirectiveRequest& request) {
    GatheredMemo& memo = gathered_memo();
    const types::AssessmentSettings& settings = settings_from_args();
    if (memo.shared && assessment::gathering_for_now_holds(memo.trace, settings)) return memo.shared;
    memo.shared.reset();
    auto gathered = assessment::gather_assessments_for_now(settings, source_of(request), &memo.trace);
    if (!gathered) return nullptr;
    memo.shared = share_assessments(std::move(*gathered));
    return memo.shared;
}

[[gnu::noinline]] std::optional<SharedDirectiveResolution> resolve_directive_for_target_now(
    const directive::DirectiveRequest& request, const caching::DirectiveCacheHandle& cache,
    const std::shared_ptr<const assessment::Assessments>& assessments) {
    // The key's debug line would be written twice after a miss.
    if (logging::enabled(logging::Level::debug)) return std::nullopt;
    auto hit = caching::try_lookup_cached_directive(cache, memo_cache_key(request, *assessments, &assessments));
    if (!hit) return std::nullopt;
    // The last directive that passed the checks on this thread, and for which
    // host: a cached directive serves many requests, and it never changes.
    struct Passed {
        caching::SharedDirective directive;
        std::string host;
    };
    thread_local Passed passed;
    const auto& host = request.connection_info.target_host;
    if (passed.directive == *hit && passed.host == host) return SharedDirectiveResolution(std::move(*hit));
    auto checked = checked_for_target(SharedDirectiveResolution(std::move(*hit)), request);
    if (checked) {
        passed.directive.reset();
        passed.host = host;
        passed.directive = *checked;
    }
    return checked;
}

asio::awaitable<DirectiveResolution> resolve_directive_for_target(
    directive::DirectiveRequest request, std::shared_ptr<controlplane::ControlPlaneClient> client,
    caching::DirectiveCacheHandle cache, AssessmentGathering gather) {
    auto resolved =
        co_await resolve_directive_with_assessment(request, std::move(client), std::move(cache), std::move(gather));
    co_return checked_for_target(std::move(resolved), request);
}

asio::awaitable<SharedDirectiveResolution> resolve_directive_for_target_with(
    directive::DirectiveRequest request, std::shared_ptr<controlplane::ControlPlaneClient> client,
    caching::DirectiveCacheHandle cache, std::shared_ptr<const assessment::Assessments> assessments) {
    auto resolved = co_await lookup_or_resolve(request, std::move(client), std::move(cache), *assessments);
    co_return checked_for_target(std::move(resolved), request);
}

asio::awaitable<DirectiveResolution> resolve_directive_with_assessment(
    directive::DirectiveRequest request, std::shared_ptr<controlplane::ControlPlaneClient> client,
    caching::DirectiveCacheHandle cache, AssessmentGathering gather) {
    const assessment::Assessments assessments = co_await gather_for_request(request, std::move(gather));
    auto resolved = co_await lookup_or_resolve(std::move(request), std::move(client), std::move(cache), assessments);
    if (!resolved) co_return tl::make_unexpected(std::move(resolved.error()));
    // The callers keep and may change their own copy.
    co_return directive::clone_velder_directive(**resolved);
}

asio::awaitable<DirectiveResolution> resolve_directive(directive::DirectiveRequest request,
                                                       std::shared_ptr<controlplane::ControlPlaneClient> client,
                                                       assessment::Assessments assessments,
                                                       caching::DirectiveCacheHandle cache, caching::WallTime now) {
    VELDER_LOG_DEBUG(kResolversLogTarget, "Getting directive.");
    tl::expected<controlplane::DirectiveResult, controlplane::CommandsError> fetched =
        tl::make_unexpected(controlplane::CommandsError::no_control_plane_client("Unable to get directive."));
    if (client) {
        fetched = co_await client->get_directive(directive::directive_request_to_json(request),
                                                 assessment::workload_assessment_json(assessments),
                                                 assessment::agent_assessment_json(assessments));
        client.reset();
    }
    if (!fetched) co_return tl::make_unexpected(map_commands_error(fetched.error()));

    check_client_workload(fetched->directive);

    if (!fetched->ttl_secs) co_return std::move(fetched->directive);
    // Saturation means the expiry lies beyond what the clock can hold.
    if (caching::expiry_after(now, *fetched->ttl_secs) == caching::WallTime::max()) {
        VELDER_LOG_ERROR(kResolversLogTarget, "Directive TTL from the backend is malformed. Skipping directive caching.");
        co_return std::move(fetched->directive);
    }
    co_await caching::cache_directive(cache, resolution_cache_key(request, assessments),
                                      directive::clone_velder_directive(fetched->directive), fetched->ttl_secs, now);
    co_return std::move(fetched->directive);
}

}  // namespace velder::proxy
