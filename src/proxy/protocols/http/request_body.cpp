#include "proxy/protocols/http/request_body.hpp"

#include "json/json.hpp"
#include "logging/line_throttle.hpp"
#include "logging/log.hpp"
#include "proxy/protocols/http/content_coding.hpp"
#include "proxy/protocols/http/filter_chain.hpp"

namespace velder::proxy {

namespace {
constexpr const char* kTarget = "korvel_proxy::protocols::http::http_body";

// Failures here repeat alike for every request (a broken directive, an
// unreachable control plane, a client's odd input): one line per kind a
// second, with the count.
logging::RepeatedLines& failure_lines() {
    static logging::RepeatedLines lines;
    return lines;
}
}  // namespace

bool is_visible_ascii(std::string_view v) noexcept {
    for (unsigned char c : v)
        if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return false;
    return true;
}

bool is_json_content_type(const http::HeaderList& headers) {
    auto type = headers.get("content-type");
    return type && is_visible_ascii(*type) && type->starts_with("application/json");
}

void set_body_message(std::string message, directive::EventSeverity severity, HttpFilterContext& context) {
    if (severity == directive::EventSeverity::Warning) {
        failure_lines().write(logging::Level::warn, kTarget, message);
    } else {
        failure_lines().write(logging::Level::error, kTarget, message);
    }
    context.error_message = std::move(message);
    context.severity = severity;
}

void set_body_error(std::string message, HttpFilterContext& context) {
    set_body_message(std::move(message), directive::EventSeverity::Error, context);
}

boost::asio::awaitable<std::optional<json::Value>> read_request_body(HttpFilterContext& context,
                                                                     WorkloadMessage& message) {
    http::Request& request = *message.request;
    if (!is_json_content_type(request.head.headers)) co_return std::nullopt;
    http::Body& body = request.body;
    const std::optional<std::uint64_t> size = body.present() ? body.length() : std::optional<std::uint64_t>(0);
    if (!size) {
        set_body_message(std::string(kBodySizeUnknown), directive::EventSeverity::Warning, context);
        co_return std::nullopt;
    }
    if (*size > kBodyIntrospectionLimit) {
        set_body_message(std::string(kBodySizeExceeded), directive::EventSeverity::Warning, context);
        co_return std::nullopt;
    }
    auto raw = co_await body.read_all(kBodyIntrospectionLimit);
    if (!raw) {
        // Part of the body is gone: forwarding the rest would send a damaged
        // request with credentials in it.
        set_body_error("Korvel unable to read body: " + raw.error().text + ".", context);
        build_http_response(400, {}, context, message);
        co_return std::nullopt;
    }
    body.replace(*raw);
    auto decoded = decode_request_coding(request.head.headers, *raw, kBodyIntrospectionLimit);
    if (!decoded) {
        if (decoded.error().kind == CodingError::Kind::TooLarge) {
            set_body_message(std::string(kBodySizeExceeded), directive::EventSeverity::Warning, context);
        } else {
            set_body_error("Korvel was unable to decode the request body: " + decoded.error().text + ".", context);
        }
        co_return std::nullopt;
    }
    auto parsed = json::parse(*decoded);
    if (!parsed) {
        set_body_message(std::string(kBodyNotJson), directive::EventSeverity::Error, context);
        co_return std::nullopt;
    }
    co_return std::move(*parsed);
}

void write_request_body(http::Request& request, const json::Value& value) {
    // The body still holds the bytes as the workload sent them.
    std::string bytes = encode_request_coding(request.head.headers, json::to_text(value), request.body.buffered());
    request.head.headers.set("content-length", std::to_string(bytes.size()));
    request.body.replace(std::move(bytes));
}

}  // namespace velder::proxy
