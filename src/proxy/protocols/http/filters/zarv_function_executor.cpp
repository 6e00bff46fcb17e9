#include "proxy/protocols/http/filters/zarv_function_executor.hpp"

#include "logging/log.hpp"
#include "types/filter_reference.hpp"
#include "types/options_assessment.hpp"
#include "zarv_functions/zarv_function_execution.hpp"

namespace velder::proxy {

namespace {
constexpr const char* kTarget = "korvel_proxy::protocols::shared::filters::zarv_function_executor";
constexpr const char* kName = "ZarvFunctionExecutor (HTTP context)";

// Every response query's credential is in the cache and unexpired.
boost::asio::awaitable<bool> results_cached(caching::CredentialsCacheHandle cache,
                                            std::shared_ptr<const caching::CredentialsRequestContext> context,
                                            std::vector<types::ResponseQuery> queries) {
    if (queries.empty()) co_return false;
    for (const auto& q : queries) {
        auto name = types::first_variable_reference(q.field_template);
        if (!name) co_return false;
        auto reader = co_await cache->read();
        if (reader->get(caching::CredentialsCacheKey{context, *name}) == nullptr) co_return false;
    }
    co_return true;
}
}  // namespace

boost::asio::awaitable<void> ZarvFunctionExecutor::filter(HttpFilterContext& context, WorkloadMessage&) {
    VELDER_LOG_DEBUG(kTarget, "{} filter start.", kName);
    if (!context.directive) {
        VELDER_LOG_DEBUG(kTarget, "{} - no directive in context, ending filter.", kName);
        co_return;
    }
    const auto& functions = context.directive->zarv_functions;
    if (!functions || functions->empty()) {
        VELDER_LOG_DEBUG(kTarget, "{} - no zarv functions to process, ending filter.", kName);
        co_return;
    }
    if (!context.directive_request) {
        VELDER_LOG_DEBUG(kTarget, "{} - no directive request in context, ending filter.", kName);
        co_return;
    }
    if (!context.control_plane_client) {
        VELDER_LOG_DEBUG(kTarget, "{} - no control plane client in context, ending filter.", kName);
        co_return;
    }
    const auto& info = context.directive_request->connection_info;
    types::AssessmentSettings settings = types::assessment_settings_from_args();
    assessment::Assessments assessments =
        co_await gather_(settings, net::SocketAddress{info.source_ip, info.source_port});
    const caching::SharedCollectedData collected = context.collected_data;
    const auto texts = credential_resolver::assessment_texts(assessments);

    for (const auto& function : *functions) {
        auto key_context = caching::make_credentials_request_context(context.directive->id, texts, collected);
        const bool cached = co_await results_cached(credentials_cache_, key_context, function.credential.response_query);
        if (cached) {
            VELDER_LOG_DEBUG(kTarget, "{} - zarv function result is cached, skipping execution", kName);
            continue;
        }
        zarv_functions::ZarvFunctionRun run{settings,
                                            context.directive->id,
                                            directive::clone_directive_request(*context.directive_request),
                                            context.control_plane_client,
                                            credentials_cache_,
                                            assessments,
                                            collected,
                                            gather_,
                                            extra_root_pems_};
        auto done = co_await zarv_functions::execute_zarv_function(std::move(run), function);
        if (!done) {
            VELDER_LOG_ERROR(kTarget, "Error executing zarv function ({}): {}", types::fmt_zarv_function(function),
                             done.error());
            context.error_message = std::move(done.error());
            context.severity = directive::EventSeverity::Error;
            co_return;
        }
    }
    VELDER_LOG_DEBUG(kTarget, "{} filter end.", kName);
}

}  // namespace velder::proxy
