#include "credential_resolver/credential_resolver.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "logging/line_throttle.hpp"
#include "logging/log.hpp"
#include "types/filter_reference.hpp"

namespace velder::credential_resolver {

namespace asio = boost::asio;

namespace {

// Failures here repeat alike for every request (a broken directive, an
// unreachable control plane, a client's odd input): one line per kind a
// second, with the count.
logging::RepeatedLines& failure_lines() {
    static logging::RepeatedLines lines;
    return lines;
}

enum class Group {
    Filters,           // header, query-parameter, body: collected data in the key
    UsernamePassword,  // no collected data
    Signature,         // no collected data, no "PROXY_" check, no log lines
};

// What every group of one call shares.
struct CallState {
    std::string directive_id;
    directive::DirectiveRequest directive_request;
    std::shared_ptr<controlplane::ControlPlaneClient> control_plane_client;
    caching::CredentialsCacheHandle cache;
    caching::SharedCollectedData collected_data;
    std::shared_ptr<const assessment::Assessments> assessments;
    std::shared_ptr<const caching::AssessmentTexts> texts;
    std::optional<caching::WallTime> at;  // the instant every look-up judges expiry at
};

std::string quoted_list(const std::vector<std::string>& names) {
    std::string out = "[";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += '"' + names[i] + '"';
    }
    return out + "]";
}

std::string joined(const std::vector<std::string>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += names[i];
    }
    return out;
}

// The request context of a group, shared: the one made last on this thread
// for the same directive, texts (by identity: they are shared per
// assessments) and collected data, else a new one. Contexts are immutable, and
// one per kind of group is kept (with and without collected data).
[[gnu::noinline]] std::shared_ptr<const caching::CredentialsRequestContext> shared_request_context(
    const std::string& directive_id, const std::shared_ptr<const caching::AssessmentTexts>& texts,
    const caching::SharedCollectedData& collected) {
    struct Slot {
        std::shared_ptr<const caching::AssessmentTexts> texts;
        std::shared_ptr<const caching::CredentialsRequestContext> context;
    };
    thread_local Slot slots[2];
    Slot& slot = slots[collected != nullptr ? 1 : 0];
    if (slot.context && slot.texts == texts && slot.context->collected_data == collected &&
        slot.context->directive_id == directive_id)
        return slot.context;
    // Emptied first: a throw on the way leaves a slot that matches nothing.
    slot.context.reset();
    slot.texts = texts;
    slot.context = caching::make_credentials_request_context(directive_id, *texts, collected);
    return slot.context;
}

// The state is the caller's frame, alive until this completes.
asio::awaitable<tl::expected<std::vector<CredentialEntry>, std::string>> obtain_credentials(
    const CallState& state, std::vector<std::string> names, Group group) {
    if (names.empty()) co_return std::vector<CredentialEntry>{};
    const bool signature = group == Group::Signature;
    if (!signature) VELDER_LOG_DEBUG(kCredentialsLogTarget, "Variables to be resolved: {}", quoted_list(names));

    caching::SharedCollectedData collected = group == Group::Filters ? state.collected_data : nullptr;
    auto context = shared_request_context(state.directive_id, state.texts, collected);
    std::vector<CredentialEntry> found =
        co_await caching::lookup_cached_credentials(state.cache, context, names, state.at);
    if (found.size() == names.size()) co_return found;

    std::vector<std::string> missing;
    for (const auto& n : names)
        if (std::none_of(found.begin(), found.end(), [&](const CredentialEntry& e) { return e.name == n; }))
            missing.push_back(n);

    if (!signature) {
        std::vector<std::string> zarv;
        for (const auto& n : missing)
            if (types::is_proxy_prefixed_name(n)) zarv.push_back(n);
        if (!zarv.empty()) co_return tl::make_unexpected(std::string(kUnresolvedZarvVariables) + ": " + joined(zarv));
    }

    tl::expected<controlplane::CredentialsResult, controlplane::CommandsError> received =
        tl::make_unexpected(controlplane::CommandsError::no_control_plane_client());
    if (state.control_plane_client) {
        received = co_await state.control_plane_client->get_credentials(
            directive::directive_request_to_json(state.directive_request),
            assessment::workload_assessment_json(*state.assessments),
            assessment::agent_assessment_json(*state.assessments), state.directive_id, missing, collected);
    }
    if (!received) {
        std::string message = std::string(kInjectHttpCredentialsError) + ": " + received.error().display();
        if (!signature) failure_lines().write(logging::Level::error, kCredentialsLogTarget, message);
        co_return tl::make_unexpected(std::move(message));
    }

    std::vector<CredentialEntry> records;
    records.reserve(received->credentials.size());
    for (auto& c : received->credentials) records.emplace_back(std::move(c.name), std::move(c.value), 0);
    co_await caching::cache_credentials(state.cache, std::move(context), records, received->ttl_secs);
    for (auto& r : records) found.push_back(std::move(r));
    co_return found;
}

// The state is the caller's frame, and `spec` is the caller's copy that this
// fills in: both alive until this completes.
asio::awaitable<tl::expected<void, std::string>> resolve_http_credentials(const CallState& state,
                                                                         types::VelderDirectiveFiltersInjectHTTP& spec) {
    {
        auto entries = co_await obtain_credentials(
            state, collect_header_filter_variable_names(spec.header_filters), Group::Filters);
        if (!entries) co_return tl::make_unexpected(std::move(entries.error()));
        if (auto r = resolve_header_filter_variables(spec.header_filters, *entries); !r) co_return r;
    }
    if (spec.signature) {
        auto& aws = std::get<types::SignatureKindAws>(*spec.signature);
        auto names = types::aws_signing_variables_to_resolve(aws);
        if (!names) co_return tl::make_unexpected(std::move(names.error()));
        auto entries = co_await obtain_credentials(state, std::move(*names), Group::Signature);
        if (!entries) co_return tl::make_unexpected(std::move(entries.error()));
        if (auto r = resolve_aws_signing_credentials(aws, std::move(*entries)); !r)
            co_return tl::make_unexpected(std::string(kInjectHttpCredentialsError) + ": " + r.error());
    }
    {
        auto entries = co_await obtain_credentials(
            state, collect_query_param_filter_variable_names(spec.query_param_filters), Group::Filters);
        if (!entries) co_return tl::make_unexpected(std::move(entries.error()));
        if (auto r = resolve_query_param_filter_variables(spec.query_param_filters, *entries); !r) co_return r;
    }
    {
        auto entries =
            co_await obtain_credentials(state, collect_body_filter_variable_names(spec.body_filters), Group::Filters);
        if (!entries) co_return tl::make_unexpected(std::move(entries.error()));
        if (auto r = resolve_body_filter_variables(spec.body_filters, *entries); !r) co_return r;
    }
    co_return tl::expected<void, std::string>{};
}

}  // namespace

caching::AssessmentTexts assessment_texts(const assessment::Assessments& assessments) {
    return *shared_assessment_texts(assessments);
}

namespace {

// `shared`, when given, holds `assessments`.
[[gnu::noinline]] std::shared_ptr<const caching::AssessmentTexts> memo_assessment_texts(
    const assessment::Assessments& assessments, const std::shared_ptr<const assessment::Assessments>* shared) {
    struct Memo {
        // Immutable while shared: a match by address is a match by value.
        std::shared_ptr<const assessment::Assessments> assessments;
        std::shared_ptr<const caching::AssessmentTexts> texts;
    };
    thread_local Memo memo;
    if (memo.texts && memo.assessments &&
        (memo.assessments.get() == &assessments || *memo.assessments == assessments)) {
        // Equal: the one in use now matches by identity next time.
        if (shared != nullptr && memo.assessments != *shared) memo.assessments = *shared;
        return memo.texts;
    }
    // Emptied first: a throw on the way leaves a memo that matches nothing.
    memo.texts.reset();
    memo.assessments.reset();
    auto texts = std::make_shared<const caching::AssessmentTexts>(caching::AssessmentTexts::from_request_texts(
        assessment::agent_assessment_json(assessments), assessment::workload_assessment_json(assessments)));
    memo.assessments = shared != nullptr ? *shared : std::make_shared<const assessment::Assessments>(assessments);
    memo.texts = texts;
    return texts;
}

// What a resolution from the cache alone reads; all the caller's.
struct NowState {
    const std::string& directive_id;
    const caching::CredentialsCacheHandle& cache;
    const caching::SharedCollectedData& collected_data;
    std::shared_ptr<const caching::AssessmentTexts> texts;
    caching::CredentialsStamp* stamp;
    std::optional<caching::WallTime> at;
};

// The entries for `names` when all are cached now; no names need none.
std::optional<std::vector<CredentialEntry>> entries_now(const NowState& state, const std::vector<std::string>& names,
                                                        Group group) {
    if (names.empty()) return std::vector<CredentialEntry>{};
    const caching::SharedCollectedData no_data;
    const auto context =
        shared_request_context(state.directive_id, state.texts, group == Group::Filters ? state.collected_data : no_data);
    return caching::try_lookup_all_cached_credentials(state.cache, context, names, state.stamp, state.at);
}

// resolve_http_credentials from the cache alone; false on a miss or any failure.
bool resolve_http_credentials_now(const NowState& state, types::VelderDirectiveFiltersInjectHTTP& spec) {
    {
        auto entries = entries_now(state, collect_header_filter_variable_names(spec.header_filters), Group::Filters);
        if (!entries || !resolve_header_filter_variables(spec.header_filters, *entries)) return false;
    }
    if (spec.signature) {
        auto& aws = std::get<types::SignatureKindAws>(*spec.signature);
        auto names = types::aws_signing_variables_to_resolve(aws);
        if (!names) return false;
        auto entries = entries_now(state, *names, Group::Signature);
        if (!entries || !resolve_aws_signing_credentials(aws, std::move(*entries))) return false;
    }
    {
        auto entries =
            entries_now(state, collect_query_param_filter_variable_names(spec.query_param_filters), Group::Filters);
        if (!entries || !resolve_query_param_filter_variables(spec.query_param_filters, *entries)) return false;
    }
    {
        auto entries = entries_now(state, collect_body_filter_variable_names(spec.body_filters), Group::Filters);
        if (!entries || !resolve_body_filter_variables(spec.body_filters, *entries)) return false;
    }
    return true;
}

}  // namespace

std::shared_ptr<const caching::AssessmentTexts> shared_assessment_texts(const assessment::Assessments& assessments) {
    return memo_assessment_texts(assessments, nullptr);
}

std::shared_ptr<const caching::AssessmentTexts> shared_assessment_texts(
    const std::shared_ptr<const assessment::Assessments>& assessments) {
    return memo_assessment_texts(*assessments, &assessments);
}

std::optional<directive::VelderDirectiveFiltersInject> resolve_cached_credentials_now(
    const std::string& directive_id, const caching::CredentialsCacheHandle& credentials_cache,
    const caching::SharedCollectedData& collected_data, const directive::VelderDirectiveFiltersInject& inject,
    const std::shared_ptr<const assessment::Assessments>& assessments, caching::CredentialsStamp* stamp,
    std::optional<caching::WallTime> at) {
    // The debug lines of the resolution are written where it is awaited.
    if (logging::enabled(logging::Level::debug)) return std::nullopt;
    const NowState state{
        directive_id, credentials_cache, collected_data, shared_assessment_texts(assessments), stamp, at};
    if (const auto* up = inject.username_password()) {
        auto spec = *up;
        auto entries = entries_now(state, username_password_variables(spec), Group::UsernamePassword);
        if (!entries || !resolve_username_password_variables(spec, *entries)) return std::nullopt;
        return directive::VelderDirectiveFiltersInject::database(inject.protocol(), std::move(spec));
    }
    auto spec = *inject.http_spec();
    if (!resolve_http_credentials_now(state, spec)) return std::nullopt;
    return inject.protocol() == directive::InjectProtocol::Snowflake
        ? directive::VelderDirectiveFiltersInject::snowflake(std::move(spec))
        : directive::VelderDirectiveFiltersInject::http(std::move(spec));
}

asio::awaitable<tl::expected<directive::VelderDirectiveFiltersInject, std::string>> resolve_and_inject_credentials(
    std::string directive_id, directive::DirectiveRequest directive_request,
    std::shared_ptr<controlplane::ControlPlaneClient> control_plane_client,
    caching::CredentialsCacheHandle credentials_cache, caching::SharedCollectedData collected_data,
    directive::VelderDirectiveFiltersInject inject, types::AssessmentSettings settings, AssessmentGathering gather,
    std::optional<caching::WallTime> at) {
    const auto& info = directive_request.connection_info;
    auto assessments = std::make_shared<const assessment::Assessments>(
        co_await gather(std::move(settings), net::SocketAddress{info.source_ip, info.source_port}));
    co_return co_await resolve_and_inject_credentials_with(
        std::move(directive_id), std::move(directive_request), std::move(control_plane_client),
        std::move(credentials_cache), std::move(collected_data), std::move(inject), std::move(assessments), at);
}

asio::awaitable<tl::expected<directive::VelderDirectiveFiltersInject, std::string>>
resolve_and_inject_credentials_with(std::string directive_id, directive::DirectiveRequest directive_request,
                                    std::shared_ptr<controlplane::ControlPlaneClient> control_plane_client,
                                    caching::CredentialsCacheHandle credentials_cache,
                                    caching::SharedCollectedData collected_data,
                                    directive::VelderDirectiveFiltersInject inject,
                                    std::shared_ptr<const assessment::Assessments> assessments,
                                    std::optional<caching::WallTime> at) {
    auto texts = shared_assessment_texts(assessments);
    CallState state{std::move(directive_id),     std::move(directive_request),
                    std::move(control_plane_client), std::move(credentials_cache),
                    std::move(collected_data),   std::move(assessments),
                    std::move(texts),            at};

    if (const auto* up = inject.username_password()) {
        auto spec = *up;
        auto entries = co_await obtain_credentials(state, username_password_variables(spec), Group::UsernamePassword);
        if (!entries) co_return tl::make_unexpected(std::move(entries.error()));
        if (auto r = resolve_username_password_variables(spec, *entries); !r)
            co_return tl::make_unexpected(std::move(r.error()));
        co_return directive::VelderDirectiveFiltersInject::database(inject.protocol(), std::move(spec));
    }
    auto spec = *inject.http_spec();
    auto r = co_await resolve_http_credentials(state, spec);
    if (!r) co_return tl::make_unexpected(std::move(r.error()));
    co_return inject.protocol() == directive::InjectProtocol::Snowflake
        ? directive::VelderDirectiveFiltersInject::snowflake(std::move(spec))
        : directive::VelderDirectiveFiltersInject::http(std::move(spec));
}

}  // namespace velder::credential_resolver
