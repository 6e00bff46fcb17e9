#include "zarv_functions/zarv_function_execution.hpp"

#include <chrono>
#include <limits>

#include "credential_resolver/header_injection.hpp"
#include "credential_resolver/query_injection.hpp"
#include "credential_resolver/request_signing.hpp"
#include "directive/aws_signing.hpp"
#include "httpclient/http_client.hpp"
#include "logging/log.hpp"
#include "base/error_chain.hpp"
#include "types/filter_body.hpp"
#include "types/http_request_function_build.hpp"
#include "types/response_query_apply.hpp"

namespace velder::zarv_functions {

namespace asio = boost::asio;

namespace {

std::chrono::milliseconds saturating_ms(std::uint64_t secs) {
    constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / 1000;
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(secs, kMax) * 1000));
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    if (from.empty()) return;
    for (std::size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
        text.replace(pos, from.size(), to);
}

// The function's request with its resolved filters applied and signed.
tl::expected<httpclient::HttpRequest, std::string> build_request(
    types::HttpRequestFunctionParts parts, const std::optional<types::VelderDirectiveFiltersInjectHTTP>& filters) {
    if (filters && parts.template_) {
        for (const auto& f : filters->body_filters)
            if (auto r = types::apply_body_filter(f, parts.template_->data); !r) return tl::make_unexpected(r.error());
    }
    auto prepared = types::build_http_request(parts).take_request();
    if (!prepared) return tl::make_unexpected(std::move(prepared.error()));

    httpclient::HttpRequest request;
    request.method = std::string(types::http_method_text(prepared->method));
    request.url = std::move(prepared->url);
    for (auto& [name, value] : prepared->headers) request.headers.append(std::move(name), std::move(value));
    if (filters) {
        for (const auto& f : filters->header_filters)
            if (auto r = credential_resolver::apply_header_filter(request.headers, f); !r)
                return tl::make_unexpected("Header injection error: " + r.error());
        if (!filters->query_param_filters.empty()) {
            auto rebuilt = credential_resolver::rewrite_query(request.url.href(), filters->query_param_filters);
            if (!rebuilt) return tl::make_unexpected(std::move(rebuilt.error()));
            auto url = net::Url::parse(*rebuilt);
            if (!url) return tl::make_unexpected("Error replacing query parameters: " + std::string(net::to_string(url.error())));
            // Only the query was to change: never where the call goes.
            if (url->origin_text() != request.url.origin_text() || url->has_credentials()) {
                return tl::make_unexpected(std::string("Error replacing query parameters: the URL's host changed"));
            }
            request.url = std::move(*url);
        }
    }
    const std::string body = prepared->body.value_or("");
    if (prepared->body) request.body = http::Body::from(*prepared->body);

    if (filters && filters->signature) {
        const auto& aws = std::get<types::SignatureKindAws>(*filters->signature);
        auto signed_request = credential_resolver::sign_http_request(request.headers, request.method,
                                                                     request.url.href(), body, aws);
        if (!signed_request)
            return tl::make_unexpected(directive::aws_signing_failure_message(aws, signed_request.error()));
    }
    return request;
}

}  // namespace

asio::awaitable<tl::expected<void, std::string>> execute_zarv_function(ZarvFunctionRun run,
                                                                       types::ZarvFunction function) {
    const std::string shown = types::fmt_zarv_function(function);
    VELDER_LOG_DEBUG(kZarvLogTarget, "ZarvFunction - starting {}.", shown);
    auto& parts = function.credential.http_request_parts;

    std::optional<types::VelderDirectiveFiltersInjectHTTP> resolved_filters;
    if (parts.http_inject_filters) {
        auto resolved = co_await credential_resolver::resolve_and_inject_credentials(
            run.directive_id, directive::clone_directive_request(run.directive_request), run.control_plane_client,
            run.credentials_cache, run.collected_data,
            directive::VelderDirectiveFiltersInject::http(*parts.http_inject_filters), run.settings, run.gather);
        if (!resolved)
            co_return tl::make_unexpected("Variable resolution failed when executing zarv function: " + resolved.error());
        resolved_filters = *resolved->http_spec();
    }

    auto request = build_request(parts, resolved_filters);
    if (!request) co_return tl::make_unexpected("Error creating resolved request from zarv function: " + request.error());

    httpclient::ClientOptions options;
    options.connect_timeout = saturating_ms(parts.timeout_connect);
    options.total_timeout = saturating_ms(parts.timeout);
    options.max_redirects = 0;
    options.extra_root_pems = run.extra_root_pems;
    auto client = httpclient::HttpClient::build(options);
    if (!client) co_return tl::make_unexpected("Error running zarv function executable: " + client.error().display());
    const std::string origin = request->url.origin_text();
    const std::string url_text = request->url.href();
    auto response = co_await client->send(std::move(*request));
    if (!response) {
        // The URL's query may carry injected credentials: name host and port only.
        std::string text = base::format_error_chain(response.error());
        replace_all(text, response.error().url(), origin);
        replace_all(text, url_text, origin);
        co_return tl::make_unexpected("Error running zarv function executable: " + text);
    }
    VELDER_LOG_INFO(kZarvLogTarget, "{} response code: {}", shown, response->status);
    const auto& queries = function.credential.response_query;
    if (queries.empty()) {
        VELDER_LOG_INFO(kZarvLogTarget, "{} has no response query - no credentials to cache.", shown);
        VELDER_LOG_INFO(kZarvLogTarget, "ZarvFunction - finished {}.", shown);
        co_return tl::expected<void, std::string>{};
    }

    types::HttpResponseData data;
    for (const auto& h : response->headers) data.headers.emplace_back(h.name, h.value);
    data.body = response->text();
    auto results = types::apply_response_queries(queries, data, std::chrono::system_clock::now());
    if (!results) co_return tl::make_unexpected(std::move(results.error()));

    auto context = caching::make_credentials_request_context(
        run.directive_id, credential_resolver::assessment_texts(run.assessments), run.collected_data);
    for (auto& r : *results) {
        auto cache = co_await run.credentials_cache->write();
        cache->insert(caching::CredentialsCacheKey{context, r.credential_name},
                      types::ReceivedCredential(r.credential_name, std::move(r.value)), r.expiry);
    }
    VELDER_LOG_INFO(kZarvLogTarget, "ZarvFunction - finished {}.", shown);
    co_return tl::expected<void, std::string>{};
}

}  // namespace velder::zarv_functions
