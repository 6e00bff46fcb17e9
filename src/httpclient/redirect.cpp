#include "httpclient/redirect.hpp"

#include <array>

namespace velder::httpclient {

namespace {

constexpr std::array<std::string_view, 4> kCredentialFields = {"authorization", "proxy-authorization", "cookie",
                                                               "cookie2"};
constexpr std::array<std::string_view, 5> kContentFields = {"content-type", "content-length", "content-encoding",
                                                            "content-language", "transfer-encoding"};

bool same_origin(const net::Url& a, const net::Url& b) {
    return a.scheme() == b.scheme() && a.host() == b.host() && a.port_or_known_default() == b.port_or_known_default();
}

}  // namespace

bool is_redirect_status(unsigned status) noexcept {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

tl::expected<HttpRequest, std::string> redirect_request(const HttpRequest& previous, unsigned status,
                                                        std::string_view location) {
    auto target = previous.url.join(location);
    if (!target) return tl::make_unexpected("redirect location is not a valid URL: " + std::string(to_string(target.error())));
    if (target->scheme() != "http" && target->scheme() != "https") {
        return tl::make_unexpected("redirect to a URL scheme that is not allowed: \"" + target->scheme() + "\"");
    }
    if (previous.url.scheme() == "https" && target->scheme() == "http") {
        return tl::make_unexpected(std::string("refused redirect from https to http"));
    }
    const bool to_get = (status == 303 && previous.method != "HEAD") ||
                        ((status == 301 || status == 302) && previous.method == "POST");
    auto body = to_get ? std::optional<http::Body>(http::Body()) : previous.body.clone();
    if (!body) return tl::make_unexpected(std::string("a streamed request body cannot be sent again"));
    HttpRequest next{previous.method, std::move(*target), previous.headers, std::move(*body), previous.timeout};
    if (to_get) {
        next.method = "GET";
        for (const auto name : kContentFields) next.headers.remove(name);
    }
    if (!same_origin(previous.url, next.url)) {
        for (const auto name : kCredentialFields) next.headers.remove(name);
        next.headers.remove("host");
    }
    return next;
}

}  // namespace velder::httpclient
