#include "httpclient/request_writer.hpp"

#include "base/user_agent.hpp"

namespace velder::httpclient::detail {

namespace {

Failure builder(std::string text) { return Failure{HttpErrorKind::Builder, {std::move(text)}, {}}; }

void put_field(std::string& out, std::string_view name, std::string_view value) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
}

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

std::string serialize_request(const HttpRequest& request, const std::optional<std::string>& user_agent) {
    std::string out;
    out.reserve(256 + (request.body ? request.body->size() : 0));
    out += request.method;
    out += ' ';
    out += request.url.path_and_query();
    out += " HTTP/1.1\r\n";
    if (!request.headers.contains("host")) {
        std::string host = request.url.host()->serialize();
        if (const auto port = request.url.port()) host += ":" + std::to_string(*port);
        put_field(out, "host", host);
    }
    for (const auto& h : request.headers) {
        if (header_name_equals(h.name, "content-length") || header_name_equals(h.name, "transfer-encoding")) continue;
        put_field(out, h.name, h.value);
    }
    if (user_agent && !request.headers.contains("user-agent")) put_field(out, "user-agent", *user_agent);
    const bool body_expected = request.method == "POST" || request.method == "PUT" || request.method == "PATCH";
    if (request.body || body_expected) {
        put_field(out, "content-length", std::to_string(request.body ? request.body->size() : 0));
    }
    out += "\r\n";
    if (request.body) out += *request.body;
    return out;
}

}  // namespace velder::httpclient::detail
