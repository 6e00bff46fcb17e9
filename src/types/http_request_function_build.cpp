#include "types/http_request_function_build.hpp"

#include "types/collect_from_http.hpp"

namespace velder::types {

namespace {

// No control bytes but the tab, no DEL; bytes from 0x80 are allowed.
bool is_http_header_value(std::string_view v) noexcept {
    for (char ch : v) {
        auto c = static_cast<unsigned char>(ch);
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    }
    return true;
}

bool is_content_type(std::string_view name) noexcept {
    constexpr std::string_view kName = "content-type";
    if (name.size() != kName.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        if (c != kName[i]) return false;
    }
    return true;
}

tl::expected<PreparedHttpRequest, std::string> compose(const HttpRequestFunctionParts& parts) {
    std::string address = parts.tls ? "https://" : "http://";
    address += parts.host;
    address += ':';
    address += std::to_string(parts.port);
    if (parts.path) address += *parts.path;

    auto url = net::Url::parse(address);
    if (!url) return tl::unexpected("invalid request URL: " + std::string(net::to_string(url.error())));
    // The record's host and port decide where the call and its credentials
    // go: the address must read back as exactly those. A host or path
    // holding '@', '/', '#', '?' or ':' would otherwise move the call to a
    // host of its own choosing.
    const auto host = net::parse_host(parts.host);
    if (!host || url->host() != *host || url->port_or_known_default() != parts.port || url->has_credentials()) {
        return tl::unexpected(std::string("invalid request URL: host and port do not read as given"));
    }

    PreparedHttpRequest request{parts.method, std::move(*url), {}, std::nullopt};
    bool has_content_type = false;
    for (const auto& h : parts.headers) {
        if (!is_http_header_name(h.name)) return tl::unexpected(std::string("invalid HTTP header name"));
        if (!is_http_header_value(h.value)) return tl::unexpected("invalid HTTP header value for " + h.name);
        has_content_type = has_content_type || is_content_type(h.name);
        request.headers.emplace_back(h.name, h.value);
    }
    if (parts.query_params) {
        for (const auto& map : *parts.query_params) {
            for (const auto& [name, value] : map) request.url.append_query_pair(name, value);
        }
    }
    if (parts.template_) {
        request.body = body_template_text(*parts.template_);
        if (!has_content_type) request.headers.emplace_back("content-type", "application/json");
    }
    return request;
}

}  // namespace

PendingHttpRequest build_http_request(const HttpRequestFunctionParts& parts) {
    return PendingHttpRequest(HttpClientTimeouts{parts.timeout_connect, parts.timeout}, compose(parts));
}

}  // namespace velder::types
