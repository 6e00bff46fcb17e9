#pragma once
// Turns the credential references of an injection spec into values: from the
// credentials cache when the same request context (directive, assessments,
// collected data) has an unexpired entry, else from the control plane, which
// is asked only for the names the cache lacks, once per filter group; its
// answer is cached for the max-age it carried.
//
//   auto resolved = co_await resolve_and_inject_credentials(
//       directive.id, request, control_plane, credentials_cache(), collected, inject_copy,
//       types::assessment_settings_from_args(), gather);
//   if (!resolved) record(resolved.error());   // a text; never holds a credential
//
// Names beginning "PROXY_" are zarv-function results: the cache must hold
// them (a filter group that lacks one fails without asking the control plane).
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "assessment/records.hpp"
#include "caching/credentials_cache.hpp"
#include "controlplane/control_plane_client.hpp"
#include "credential_resolver/variable_resolution.hpp"
#include "directive/directive_request.hpp"
#include "directive/inject.hpp"
#include "net/ip.hpp"
#include "types/options_assessment.hpp"

namespace velder::credential_resolver {

inline constexpr const char* kCredentialsLogTarget = "korvel_credential_resolver::credentials";
inline constexpr std::string_view kInjectHttpCredentialsError =
    "Korvel encountered an error when trying to inject HTTP credentials";
inline constexpr std::string_view kUnresolvedZarvVariables = "Found unresolved zarv function variables in filter";

// Gathers the assessments of the agent and of the client workload at an
// address; never fails. The same shape as directive resolution's seam.
using AssessmentGathering =
    std::function<boost::asio::awaitable<assessment::Assessments>(types::AssessmentSettings, net::SocketAddress)>;

// The cache's view of one set of assessments.
caching::AssessmentTexts assessment_texts(const assessment::Assessments& assessments);

// The same, shared and immutable. The texts last made on this thread are
// handed out again while the assessments equal the ones they were made of:
// assessments change only when the gatherer's facts do, and comparing the
// records costs far less than writing them out.
std::shared_ptr<const caching::AssessmentTexts> shared_assessment_texts(const assessment::Assessments& assessments);
// The same for shared assessments, which then match by identity.
std::shared_ptr<const caching::AssessmentTexts> shared_assessment_texts(
    const std::shared_ptr<const assessment::Assessments>& assessments);

// resolve_and_inject_credentials_with when every credential it needs is in
// the cache and the cache's lock is free now: the same resolved injection,
// without waiting. None on a miss or any failure (the awaited resolution
// then asks the control plane or gives the error), and always with debug
// logging on (its debug lines stay with the awaited one). Writes nothing.
// With `stamp`, the look-ups are noted in it: the result stays valid while
// caching::stamp_holds. With `at`, every look-up judges expiry at that
// reading of the cache's clock (caching::lookup_cached_credentials).
std::optional<directive::VelderDirectiveFiltersInject> resolve_cached_credentials_now(
    const std::string& directive_id, const caching::CredentialsCacheHandle& credentials_cache,
    const caching::SharedCollectedData& collected_data, const directive::VelderDirectiveFiltersInject& inject,
    const std::shared_ptr<const assessment::Assessments>& assessments, caching::CredentialsStamp* stamp = nullptr,
    std::optional<caching::WallTime> at = std::nullopt);

// Gathers the assessments once (also when nothing is referenced), then
// resolves the injection: a user name and password, or an HTTP injection's groups in
// the order headers, signature, query parameters, body, each completely
// before the next. The first failure ends the call; entries cached by earlier
// groups stay cached. With `at`, every cache look-up judges expiry at that
// reading of the cache's clock (what the control plane sends is cached from
// the time it arrives all the same).
boost::asio::awaitable<tl::expected<directive::VelderDirectiveFiltersInject, std::string>>
resolve_and_inject_credentials(std::string directive_id, directive::DirectiveRequest directive_request,
                               std::shared_ptr<controlplane::ControlPlaneClient> control_plane_client,
                               caching::CredentialsCacheHandle credentials_cache,
                               caching::SharedCollectedData collected_data,
                               directive::VelderDirectiveFiltersInject inject, types::AssessmentSettings settings,
                               AssessmentGathering gather, std::optional<caching::WallTime> at = std::nullopt);

// The same with the assessments gathered already for this request.
boost::asio::awaitable<tl::expected<directive::VelderDirectiveFiltersInject, std::string>>
resolve_and_inject_credentials_with(std::string directive_id, directive::DirectiveRequest directive_request,
                                    std::shared_ptr<controlplane::ControlPlaneClient> control_plane_client,
                                    caching::CredentialsCacheHandle credentials_cache,
                                    caching::SharedCollectedData collected_data,
                                    directive::VelderDirectiveFiltersInject inject,
                                    std::shared_ptr<const assessment::Assessments> assessments,
                                    std::optional<caching::WallTime> at = std::nullopt);

}  // namespace velder::credential_resolver
