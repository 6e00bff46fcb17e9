#include "proxy/protocols/http/filters/error_builder_auth_error_response.hpp"

#include <string>

#include <tl/expected.hpp>

#include "json/json.hpp"
#include "logging/line_throttle.hpp"
#include "logging/log.hpp"
#include "proxy/protocols/http/body_codec.hpp"
#include "proxy/protocols/http/filters/request_uri.hpp"

namespace velder::proxy {
namespace {

constexpr const char* kLogTarget = "korvel_proxy::protocols::snowflake::filters::error_builder_for_auth_error_response";
constexpr std::string_view kLoginPath = "/session/v1/login-request";

// Failures here repeat alike for every request (a broken directive, an
// unreachable control plane, a client's odd input): one line per kind a
// second, with the count.
logging::RepeatedLines& failure_lines() {
    static logging::RepeatedLines lines;
    return lines;
}

// The server's message of a failed login; none when the login succeeded or
// gave no text.
tl::expected<std::optional<std::string>, std::string> failed_login_message(const http::HeaderList& headers,
                                                                          std::string bytes) {
    if (auto decoded = decode_content_encoding(headers, bytes); !decoded) return tl::make_unexpected(decoded.error());
    auto value = json::parse(bytes);
    if (!value) return tl::make_unexpected(value.error().text());
    if (!value->is_object()) return tl::make_unexpected(std::string("Response body is not json object"));
    const json::Value* success = value->find("success");
    if (success == nullptr || !success->is_bool()) {
        return tl::make_unexpected(std::string("Auth response didn't contain proper success key."));
    }
    if (success->as_bool()) return std::nullopt;
    // A message that is not text (null) is treated like none.
    const json::Value* message = value->find("message");
    if (message == nullptr || !message->is_string()) return std::nullopt;
    return message->as_string();
}

// A Snowflake login response: the filter reads its body.
bool is_login_response(const HttpFilterContext& context, const WorkloadMessage& message) {
    if (context.protocol != ConnectionProtocol::Snowflake || !message.response) return false;
    const auto uri = parse_request_uri(context.uri);
    return uri && uri->path == kLoginPath;
}

}  // namespace

HttpFilter::Now ErrorBuilderAuthErrorResponse::filter_now(HttpFilterContext& context, WorkloadMessage& message) {
    if (is_login_response(context, message)) return Now::must_wait;
    VELDER_LOG_DEBUG(kLogTarget, "ErrorBuilderAuthErrorResponse filter start.");
    return Now::done;
}

boost::asio::awaitable<void> ErrorBuilderAuthErrorResponse::filter(HttpFilterContext& context,
                                                                   WorkloadMessage& message) {
    VELDER_LOG_DEBUG(kLogTarget, "ErrorBuilderAuthErrorResponse filter start.");
    if (!is_login_response(context, message)) co_return;

    const http::HeaderList headers = message.response->head.headers;
    http::Body& body = message.response->body;
    // Held in memory, the body still goes to the workload byte for byte.
    auto whole = co_await body.buffer(kMaxDecodedBodySize);
    if (!whole) {
        failure_lines().write(logging::Level::error, kLogTarget, whole.error().text);
    } else if (!*whole) {
        VELDER_LOG_SPACED(failure_lines(), logging::Level::error, kLogTarget, "Auth response body larger than",
                          "Auth response body larger than {} bytes", kMaxDecodedBodySize);
    } else {
        auto login = failed_login_message(headers, body.buffered());
        if (!login) {
            failure_lines().write(logging::Level::error, kLogTarget, login.error());
        } else if (*login) {
            context.error_detail = std::move(**login);
            context.severity = directive::EventSeverity::Error;
        }
    }
    VELDER_LOG_DEBUG(kLogTarget, "ErrorBuilderAuthErrorResponse filter end.");
}

}  // namespace velder::proxy
