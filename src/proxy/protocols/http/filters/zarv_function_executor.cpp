#include "proxy/protocols/http/filters/zarv_function_executor.hpp"

#include "logging/line_throttle.hpp"
#include "logging/log.hpp"
#include "types/filter_reference.hpp"
#include "types/options_assessment.hpp"
#include "zarv_functions/zarv_function_execution.hpp"

namespace velder::proxy {

namespace {
constexpr const char* kTarget = "korvel_proxy::protocols::shared::filters::zarv_function_executor";
constexpr const char* kName = "ZarvFunctionExecutor (HTTP context)";

// Failures here repeat alike for every request (a broken directive, an
// unreachable control plane, a client's odd input): one line per kind a
// second, with the count.
logging::RepeatedLines& failure_lines() {
    static logging::RepeatedLines lines;
    return lines;
}

// Every response query's credential is in the cache and unexpired at `at`,
// which the first look-up of the request sets from the cache's clock.
boost::asio::awaitable<bool> results_cached(caching::CredentialsCacheHandle cache,
                                            std::shared_ptr<const caching::CredentialsRequestContext> context,
                                            std::vector<types::ResponseQuery> queries,
                                            std::optional<caching::WallTime>& at) {
    if (queries.empty()) co_return false;
    for (const auto& q : queries) {
        auto name = types::first_variable_reference(q.field_template);
        if (!name) co_return false;
        auto reader = co_await cache->read();
        if (!at) at = reader->now();
        if (reader->get_entry(caching::CredentialsCacheKey{context, *name}, *at) == nullptr) co_return false;
    }
    co_return true;
}

// results_cached for every function, without waiting, judged at one reading
// of the cache's clock that `at` is given on success: false also when the
// cache's lock is busy now.
bool all_results_cached_now(const caching::CredentialsCacheHandle& cache,
                            const std::shared_ptr<const caching::CredentialsRequestContext>& context,
                            const std::vector<types::ZarvFunction>& functions, std::optional<caching::WallTime>& at) {
    auto reader = cache->try_read();
    if (!reader) return false;
    const caching::WallTime now = (*reader)->now();
    caching::CredentialsCacheKey key{context, {}};
    for (const auto& function : functions) {
        const auto& queries = function.credential.response_query;
        if (queries.empty()) return false;
        for (const auto& q : queries) {
            auto name = types::first_variable_reference(q.field_template);
            if (!name) return false;
            key.credential_name = std::move(*name);
            if ((*reader)->get_entry(key, now) == nullptr) return false;
        }
    }
    at = now;
    return true;
}

// The filter ends before its functions: the debug line why, or none when
// there are functions to look at.
const char* reason_to_end(const HttpFilterContext& context) {
    if (!context.directive) return "no directive in context";
    const auto& functions = context.directive->zarv_functions;
    if (!functions || functions->empty()) return "no zarv functions to process";
    if (!context.directive_request) return "no directive request in context";
    if (!context.control_plane_client) return "no control plane client in context";
    return nullptr;
}

void log_end(const char* reason) {
    VELDER_LOG_DEBUG(kTarget, "{} - {}, ending filter.", kName, reason);
}
}  // namespace

HttpFilter::Now ZarvFunctionExecutor::filter_now(HttpFilterContext& context, WorkloadMessage&) {
    const char* reason = reason_to_end(context);
    if (reason == nullptr) {
        // With debug logging on, the assessments are gathered again as the
        // awaited filter does.
        if (!context.assessments || logging::enabled(logging::Level::debug)) return Now::must_wait;
        const auto key_context = caching::make_credentials_request_context(
            context.directive->id, *credential_resolver::shared_assessment_texts(context.assessments),
            context.collected_data);
        const auto& functions = *context.directive->zarv_functions;
        if (!all_results_cached_now(credentials_cache_, key_context, functions, context.credentials_instant))
            return Now::must_wait;
        VELDER_LOG_DEBUG(kTarget, "{} filter start.", kName);
        for (std::size_t i = 0; i < functions.size(); ++i)
            VELDER_LOG_DEBUG(kTarget, "{} - zarv function result is cached, skipping execution", kName);
        VELDER_LOG_DEBUG(kTarget, "{} filter end.", kName);
        return Now::done;
    }
    VELDER_LOG_DEBUG(kTarget, "{} filter start.", kName);
    log_end(reason);
    return Now::done;
}

boost::asio::awaitable<void> ZarvFunctionExecutor::filter(HttpFilterContext& context, WorkloadMessage&) {
    VELDER_LOG_DEBUG(kTarget, "{} filter start.", kName);
    if (const char* reason = reason_to_end(context)) {
        log_end(reason);
        co_return;
    }
    const auto& functions = *context.directive->zarv_functions;
    types::AssessmentSettings settings = types::assessment_settings_from_args();
    // The directive was resolved with assessments of this request: the same
    // serve the functions. With debug logging on, they are gathered again so
    // that the gathering's debug lines stay as they were.
    std::shared_ptr<const assessment::Assessments> assessments = context.assessments;
    if (!assessments || logging::enabled(logging::Level::debug)) {
        const auto& info = context.directive_request->connection_info;
        assessments = std::make_shared<const assessment::Assessments>(
            co_await gather_(settings, net::SocketAddress{info.source_ip, info.source_port}));
    }
    const caching::SharedCollectedData collected = context.collected_data;
    const auto texts = credential_resolver::shared_assessment_texts(assessments);

    // One instant for every check here and every look-up of the injection
    // after: what is found cached here is what gets injected.
    context.credentials_instant.reset();
    for (const auto& function : functions) {
        auto key_context = caching::make_credentials_request_context(context.directive->id, *texts, collected);
        const bool cached = co_await results_cached(credentials_cache_, key_context, function.credential.response_query,
                                                    context.credentials_instant);
        if (cached) {
            VELDER_LOG_DEBUG(kTarget, "{} - zarv function result is cached, skipping execution", kName);
            continue;
        }
        zarv_functions::ZarvFunctionRun run{settings,
                                            context.directive->id,
                                            directive::clone_directive_request(*context.directive_request),
                                            context.control_plane_client,
                                            credentials_cache_,
                                            *assessments,
                                            collected,
                                            gather_,
                                            extra_root_pems_};
        auto done = co_await zarv_functions::execute_zarv_function(std::move(run), function);
        if (!done) {
            VELDER_LOG_SPACED(
                failure_lines(), logging::Level::error, kTarget, "Error executing zarv function: " + done.error(),
                "Error executing zarv function ({}): {}", types::fmt_zarv_function(function), done.error());
            context.error_message = std::move(done.error());
            context.severity = directive::EventSeverity::Error;
            co_return;
        }
    }
    VELDER_LOG_DEBUG(kTarget, "{} filter end.", kName);
}

}  // namespace velder::proxy
