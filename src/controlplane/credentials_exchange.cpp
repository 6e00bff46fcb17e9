#include "controlplane/credentials_exchange.hpp"

#include "json/json.hpp"
#include "logging/log.hpp"
#include "base/error_chain.hpp"

namespace velder::controlplane {

namespace asio = boost::asio;

const json::Record<CredentialFromKorvelCloud>& json_record(const CredentialFromKorvelCloud*) {
    static const auto r = json::Record<CredentialFromKorvelCloud>("CredentialFromKorvelCloud")
                              .required("name", &CredentialFromKorvelCloud::name)
                              .optional("value", &CredentialFromKorvelCloud::value);
    return r;
}

const json::Record<CredentialsResponseJson>& json_record(const CredentialsResponseJson*) {
    static const auto r = json::Record<CredentialsResponseJson>("CredentialsResponseJson")
                              .required("version", &CredentialsResponseJson::version)
                              .required("credentials", &CredentialsResponseJson::credentials);
    return r;
}

json::Result<CredentialsResponseJson> parse_credentials_response(std::string_view text) {
    return json::from_text<CredentialsResponseJson>(text);
}

std::string build_credentials_request_json(const std::vector<std::string>& credential_names,
                                           const std::string& directive_id, const CollectedDataList& collection) {
    std::string out;
    json::TextWriter w(out);
    w.begin_object();
    if (collection) {
        w.key("collection");
        w.begin_array();
        for (const auto& item : *collection) w.value(types::serialize_collected_http_data(item));
        w.end_array();
    }
    w.key("credentials");
    w.begin_array();
    for (const auto& name : credential_names) w.string(name);
    w.end_array();
    w.key("directiveId");
    w.string(directive_id);
    w.key("version");
    w.string("1.0.0");
    w.end_object();
    return out;
}

asio::awaitable<tl::expected<CredentialsResult, CommandsError>> CommandLayerClient::get_credentials(
    std::string client_request, std::string workload_assessment, std::string agent_assessment,
    std::string directive_id, std::vector<std::string> credential_names, CollectedDataList collection) {
    auto client = co_await command_client("Unable to get credentials.");
    if (!client) co_return tl::make_unexpected(std::move(client.error()));
    VELDER_LOG_DEBUG(kCommandsLogTarget, "GetCredentials start");
    const std::uint64_t requested = credential_names.size();
    if (requested == 0) co_return tl::make_unexpected(CommandsError::empty_credentials_list());

    korvel::CredentialsRequest message;
    message.set_client_request(std::move(client_request));
    message.set_agent_assessment(std::move(agent_assessment));
    message.set_workload_assessment(std::move(workload_assessment));
    message.set_credentials_request(build_credentials_request_json(credential_names, directive_id, collection));
    grpc::Request<korvel::CredentialsRequest> request(std::move(message));
    request.set_timeout(settings_.unary_timeout);
    auto response = co_await (*client)->get_credentials(std::move(request));
    VELDER_LOG_DEBUG(kCommandsLogTarget, "GetCredentials end");
    if (!response) {
        auto text = base::format_error_chain(response.error());
        VELDER_LOG_ERROR(kCommandsLogTarget, "Unable to get the server workload credential: {}", text);
        co_return tl::make_unexpected(CommandsError::grpc_response_error(std::move(text)));
    }

    const std::string& text = response->message.credentials();
    if (text == "[]") co_return tl::make_unexpected(CommandsError::unexpected_number_of_credentials(requested, 0));
    auto parsed = parse_credentials_response(text);
    if (!parsed) co_return tl::make_unexpected(CommandsError::payload_parse_failure(parsed.error().text()));
    if (parsed->credentials.size() != requested)
        co_return tl::make_unexpected(
            CommandsError::unexpected_number_of_credentials(requested, parsed->credentials.size()));
    auto ttl = credentials_ttl_from_headers(response->metadata);
    if (!ttl) co_return tl::make_unexpected(CommandsError::grpc_ttl_header_missing());
    VELDER_LOG_INFO(kCommandsLogTarget, "Received credentials for access policy. Context ID: {}.", directive_id);

    CredentialsResult result;
    result.ttl_secs = *ttl;
    result.credentials.reserve(parsed->credentials.size());
    for (auto& c : parsed->credentials)
        result.credentials.push_back(ReceivedCredential{std::move(c.name), std::move(c.value), false});
    co_return result;
}

}  // namespace velder::controlplane
