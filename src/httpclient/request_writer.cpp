#include "httpclient/request_writer.hpp"

#include "base/user_agent.hpp"

namespace velder::httpclient::detail {

namespace {

Failure builder(std::string text) { return Failure{HttpErrorKind::Builder, {std::move(text)}, {}}; }

}  // namespace

tl::expected<void, Failure> validate_request(const HttpRequest& request) {
    if (!is_valid_header_name(request.method)) return tl::make_unexpected(builder("invalid HTTP method"));
    const auto& scheme = request.url.scheme();
    if (scheme != "http" && scheme != "https") {
        return tl::make_unexpected(builder("URL scheme is not allowed: \"" + scheme + "\""));
    }
    if (!request.url.has_host() || request.url.host()->empty()) return tl::make_unexpected(builder("URL has no host"));
    for (const auto& h : request.headers) {
        if (!is_valid_header_name(h.name)) return tl::make_unexpected(builder("invalid header name: \"" + h.name + "\""));
        if (!base::is_valid_header_value(h.value)) {
            return tl::make_unexpected(builder("invalid header value for \"" + h.name + "\""));
        }
    }
    return {};
}

http::RequestHead request_head(const HttpRequest& request, const std::optional<std::string>& user_agent) {
    http::RequestHead head;
    head.method = request.method;
    head.target = request.url.path_and_query();
    head.headers.reserve(request.headers.size() + 2);
    if (!request.headers.contains("host")) {
        std::string host = request.url.host()->serialize();
        if (const auto port = request.url.port()) host += ":" + std::to_string(*port);
        head.headers.append("host", std::move(host));
    }
    for (const auto& h : request.headers) head.headers.append(h.name, h.value);
    if (user_agent && !request.headers.contains("user-agent")) head.headers.append("user-agent", *user_agent);
    return head;
}

http::Body request_body(http::Body body, const std::string& method) {
    const bool body_expected = method == "POST" || method == "PUT" || method == "PATCH";
    if (!body.present() && body_expected) return http::Body::from(std::string());
    return body;
}

}  // namespace velder::httpclient::detail
