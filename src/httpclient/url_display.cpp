#include "httpclient/url_display.hpp"

namespace velder::httpclient {

std::string display_url(const net::Url& url) {
    std::string href = url.href();
    if (url.password().empty()) return href;
    // The serialized userinfo holds no unencoded '@', '/', '?' or '#', so the
    // last '@' before the end of the authority ends it.
    const auto start = href.find("://");
    if (start == std::string::npos) return href;
    const auto authority = start + 3;
    const auto end = href.find_first_of("/?#", authority);
    const auto at = href.rfind('@', end == std::string::npos ? std::string::npos : end);
    if (at == std::string::npos || at < authority) return href;
    const auto colon = href.find(':', authority);
    if (colon == std::string::npos || colon > at) return href;
    href.replace(colon + 1, at - colon - 1, "***");
    return href;
}

}  // namespace velder::httpclient
