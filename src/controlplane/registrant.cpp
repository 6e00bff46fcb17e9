#include "controlplane/registrant.hpp"

#include <utility>

#include "controlplane/command_channel.hpp"
#include "httpclient/http_client.hpp"
#include "httpclient/status.hpp"
#include "json/debug.hpp"
#include "json/writer.hpp"
#include "logging/log.hpp"
#include "net/url.hpp"
#include "base/error_chain.hpp"
#include "types/options_store.hpp"
#include "base/user_agent.hpp"

namespace velder::controlplane {

namespace asio = boost::asio;


std::string registration_body(std::string_view git_sha) {
    std::string body = R"({"assessment":{"gitSha":)";
    json::append_json_string(body, git_sha);
    body += R"(,"version":)";
    json::append_json_string(body, base::kUserAgentVersion);
    body += R"(},"id":0})";
    return body;
}

asio::awaitable<tl::expected<void, std::string>> HttpRegistrant::register_velder(std::string url, StoredToken token,
                                                                                  std::chrono::milliseconds timeout) {
    VELDER_LOG_INFO(kRegistrationTarget, "Attempting to register the Velder");

    httpclient::ClientOptions options = co_await httpclient::with_shared_user_agent(httpclient::ClientOptions{});
    options.total_timeout = timeout;
    if (const auto args = types::global_args(); args->root_store_filepath) {
        auto pem = load_pem_certificate(*args->root_store_filepath);
        if (!pem) co_return tl::unexpected(std::string(kRegistrationCertificateErrorPrefix) + pem.error());
        options.extra_root_pems.push_back(std::move(*pem));
    }
    auto client = httpclient::HttpClient::build(std::move(options));
    if (!client) co_return tl::unexpected(base::format_error_chain(client.error()));

    auto target = net::Url::parse(url);
    if (!target) {
        co_return tl::unexpected(std::string(kRegistrationRequestErrorPrefix) + "invalid URL " + url + ": " +
                                 std::string(net::to_string(target.error())));
    }
    auto request = httpclient::HttpRequest::post(std::move(*target), registration_body(git_sha_));
    request.headers.append("content-type", "application/json");
    request.headers.append("authorization", "Bearer " + token.access_token());
    request.timeout = timeout;

    auto response = co_await client->send_head(std::move(request));
    if (!response) {
        co_return tl::unexpected(std::string(kRegistrationRequestErrorPrefix) +
                                 base::format_error_chain(response.error()));
    }
    if (httpclient::is_success_status(response->status())) co_return tl::expected<void, std::string>{};

    // The body of a refusal is only worth reading when it will be logged.
    if (logging::enabled(logging::Level::warn)) {
        auto text = co_await response->read_text();
        if (!text) co_return tl::unexpected(base::format_error_chain(text.error()));
        // Quoted and escaped: the server's text must not break the log's lines.
        std::string body;
        json::DebugWriter(body).quoted(*text);
        VELDER_LOG_WARN(kRegistrationTarget, "Registration unsuccessful: {} {}",
                        httpclient::status_text(response->status()), body);
    }
    co_return tl::unexpected(std::string(kRegistrationFailedStatusText));
}

}  // namespace velder::controlplane
