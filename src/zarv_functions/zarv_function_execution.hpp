#pragma once
// Running one zarv function: an HTTP call the agent makes on a workload's
// behalf, whose response yields credentials that are stored in the
// credentials cache (the injectors find them there under the same request
// context).
//
//   auto done = co_await execute_zarv_function(std::move(run), function);
//   if (!done) log(done.error());   // a text; never holds a credential or the query
//
// The call trusts the system's roots (plus `extra_root_pems`), checks the
// host name, follows no redirect (the request carries credentials and a
// signature bound to its URL: a 3xx is the response the queries read) and
// never uses proxy variables. The function's own header and query filters
// are applied like the injectors apply them, then its body filters, then
// the signature.
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "assessment/records.hpp"
#include "caching/credentials_cache.hpp"
#include "controlplane/control_plane_client.hpp"
#include "credential_resolver/credential_resolver.hpp"
#include "directive/directive_request.hpp"
#include "types/options_assessment.hpp"
#include "types/zarv_function.hpp"

namespace velder::zarv_functions {

inline constexpr const char* kZarvLogTarget = "korvel_zarv_functions";

// What one execution needs besides the function.
struct ZarvFunctionRun {
    types::AssessmentSettings settings;
    std::string directive_id;
    directive::DirectiveRequest directive_request;
    std::shared_ptr<controlplane::ControlPlaneClient> control_plane_client;
    caching::CredentialsCacheHandle credentials_cache;
    assessment::Assessments assessments;
    caching::SharedCollectedData collected_data;
    credential_resolver::AssessmentGathering gather;
    std::vector<std::string> extra_root_pems;
};

// Resolves, builds, signs and sends the function's request, evaluates every
// response query and, when all succeeded, caches the credentials (tag 1)
// until their expiries. Nothing is cached after any failure.
boost::asio::awaitable<tl::expected<void, std::string>> execute_zarv_function(ZarvFunctionRun run,
                                                                              types::ZarvFunction function);

}  // namespace velder::zarv_functions
