#pragma once
// Which directive governs a client workload talking to a target: from the
// directive cache when an unexpired entry is there, else from the control
// plane (GetPolicy), cached for the max-age the answer carried.
//
//   auto request = directive::new_directive_request(client, host, port, "TCP", proxy_port);
//   auto d = co_await resolve_directive_for_target(request, control_plane, directive_cache);
//   if (!d && d.error().kind() == DirectiveResolutionError::Kind::DirectiveHostMismatch) ...
//
// The request is borrowed: keep it alive until the resolution completes.
// Connections from one client (same source IP, target, proxy port and
// assessments) share a cache entry whatever their source port; the control
// plane still sees the real port. Nothing here retries or coalesces: two
// concurrent misses of one key both ask the control plane.
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "assessment/records.hpp"
#include "caching/directive_cache.hpp"
#include "caching/wall_clock.hpp"
#include "controlplane/control_plane_client.hpp"
#include "directive/directive.hpp"
#include "directive/directive_request.hpp"
#include "net/ip.hpp"
#include "proxy/resolution/directive_resolution_checks.hpp"
#include "proxy/resolution/directive_resolution_error.hpp"
#include "types/options_assessment.hpp"

namespace velder::proxy {

using DirectiveResolution = tl::expected<directive::VelderDirective, DirectiveResolutionError>;
// A resolution that shares the cached directive instead of copying it.
using SharedDirectiveResolution = tl::expected<caching::SharedDirective, DirectiveResolutionError>;

// Gathers the assessments of the agent and of the client workload at an
// address. Never fails: a part that cannot be gathered stays absent.
using AssessmentGathering =
    std::function<boost::asio::awaitable<assessment::Assessments>(types::AssessmentSettings, net::SocketAddress)>;

// The process-wide gathering (assessment/gathering.hpp).
AssessmentGathering default_assessment_gathering();

// The entry point: resolve_directive_with_assessment, then the target host
// checks (invalid host: CannotParseDirective; another host than the
// request's: DirectiveHostMismatch). A failed check leaves the cache as it is.
// An empty `gather` means default_assessment_gathering().
boost::asio::awaitable<DirectiveResolution> resolve_directive_for_target(
    directive::DirectiveRequest request, std::shared_ptr<controlplane::ControlPlaneClient> client,
    caching::DirectiveCacheHandle cache, AssessmentGathering gather = {});

// The entry point with the assessments gathered already (gather_for_request):
// the same resolution and checks, no gathering of its own. A cache hit is
// shared with the cache, not copied.
boost::asio::awaitable<SharedDirectiveResolution> resolve_directive_for_target_with(
    directive::DirectiveRequest request, std::shared_ptr<controlplane::ControlPlaneClient> client,
    caching::DirectiveCacheHandle cache, std::shared_ptr<const assessment::Assessments> assessments);

// The assessments for the request's source address with the settings of the
// options, as the resolution gathers them (logged at debug). An empty
// `gather` means default_assessment_gathering().
boost::asio::awaitable<assessment::Assessments> gather_for_request(const directive::DirectiveRequest& request,
                                                                   AssessmentGathering gather = {});

// gather_for_request with the default gathering when it can finish without
// waiting (assessment::gather_assessments_for_now): none otherwise. Writes no
// log line; a caller that goes on with the result calls
// log_gathered_for_request_now, which writes the gathering's lines.
std::optional<assessment::Assessments> gather_for_request_now(const directive::DirectiveRequest& request);
void log_gathered_for_request_now(const directive::DirectiveRequest& request);
// share_assessments(gather_for_request_now(request)), null for none. While
// what the last gathering on this thread went by holds, its share is given
// again without gathering anew (assessment::GatheringNowTrace).
std::shared_ptr<const assessment::Assessments> gather_shared_for_request_now(
    const directive::DirectiveRequest& request);

// The assessments shared: the ones handed out last on this thread while they
// are equal (the memos keyed on them then match by identity), else a new share.
// Taken by reference: they are copied or moved only into a new share.
std::shared_ptr<const assessment::Assessments> share_assessments(const assessment::Assessments& assessments);
std::shared_ptr<const assessment::Assessments> share_assessments(assessment::Assessments&& assessments);

// resolve_directive_for_target_with when the cache holds the directive and
// its lock is free now: the same checks, the entry shared. None otherwise,
// and always with debug logging on; nothing is changed then.
std::optional<SharedDirectiveResolution> resolve_directive_for_target_now(
    const directive::DirectiveRequest& request, const caching::DirectiveCacheHandle& cache,
    const std::shared_ptr<const assessment::Assessments>& assessments);

// Gathers the assessments for the request's source address, serves an
// unexpired cache entry as a copy, or on a miss calls resolve_directive.
// No host checks.
boost::asio::awaitable<DirectiveResolution> resolve_directive_with_assessment(
    directive::DirectiveRequest request, std::shared_ptr<controlplane::ControlPlaneClient> client,
    caching::DirectiveCacheHandle cache, AssessmentGathering gather = {});

// Asks the control plane (the client handle is dropped as soon as the call
// is over), logs a missing client workload, and caches a copy until `now` +
// the answer's time-to-live. Without a time-to-live nothing is cached; a
// time-to-live of 0 stores an entry that is already expired.
boost::asio::awaitable<DirectiveResolution> resolve_directive(
    directive::DirectiveRequest request, std::shared_ptr<controlplane::ControlPlaneClient> client,
    assessment::Assessments assessments, caching::DirectiveCacheHandle cache, caching::WallTime now = caching::wall_now());

// The directive cache key of a request: its source port does not count.
std::string resolution_cache_key(const directive::DirectiveRequest& request, const assessment::Assessments& assessments);

// The command layer's failure as a resolution failure: a payload parse
// failure keeps its own text (CannotParseDirective), anything else its
// display text (CannotGetDirective).
DirectiveResolutionError map_commands_error(const controlplane::CommandsError& error);

}  // namespace velder::proxy
