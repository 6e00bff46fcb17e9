#include "proxy/resolution/directive_resolution.hpp"

#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "assessment/agent_assessment.hpp"
#include "assessment/gathering.hpp"
#include "logging/log.hpp"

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
// records is far cheaper than writing them out.
struct CacheKeyMemo {
    std::optional<assessment::Assessments> assessments;
    caching::AssessmentTexts texts;
    // The request the key was made of, source port 0; none: to be made.
    std::optional<directive::DirectiveRequest> keyed;
    std::string key;
    // The request being looked up, source port 0: assigned over, so that its
    // texts reuse their storage.
    directive::DirectiveRequest scratch;
};

}  // namespace

AssessmentGathering default_assessment_gathering() {
    return [](types::AssessmentSettings settings, net::SocketAddress client) -> asio::awaitable<assessment::Assessments> {
        co_return co_await assessment::gather_assessments_for(std::move(settings), client);
    };
}

std::string resolution_cache_key(const directive::DirectiveRequest& request,
                                 const assessment::Assessments& assessments) {
    // The key's debug line is written only where the key is made.
    if (logging::enabled(logging::Level::debug)) {
        directive::DirectiveRequest keyed = directive::clone_directive_request(request);
        keyed.connection_info.source_port = 0;
        return caching::directive_cache_key(keyed, assessment_texts(assessments));
    }

    thread_local CacheKeyMemo memo;
    if (!memo.assessments || *memo.assessments != assessments) {
        // Emptied first: a throw on the way leaves a memo that matches nothing.
        memo.assessments.reset();
        memo.keyed.reset();
        memo.texts = assessment_texts(assessments);
        memo.assessments = assessments;
    }
    memo.scratch = request;
    memo.scratch.connection_info.source_port = 0;
    if (!memo.keyed || *memo.keyed != memo.scratch) {
        memo.keyed.reset();
        memo.key = caching::directive_cache_key(memo.scratch, memo.texts);
        memo.keyed = memo.scratch;
    }
    return memo.key;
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
    auto hit = co_await caching::lookup_cached_directive(cache, resolution_cache_key(request, assessments));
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
