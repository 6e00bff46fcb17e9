#include "app/service_server_guard.hpp"

#include <algorithm>
#include <cctype>

namespace velder::app {

namespace {

bool iequals(std::string_view a, std::string_view b) noexcept {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

bool all_digits(std::string_view s) noexcept {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool is_loopback_authority(std::string_view authority) noexcept {
    std::string_view host;
    std::string_view rest;
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return false;
        host = authority.substr(0, close + 1);
        rest = authority.substr(close + 1);
    } else {
        const auto colon = authority.find(':');
        host = authority.substr(0, colon);
        if (colon != std::string_view::npos) rest = authority.substr(colon);
    }
    if (!rest.empty() && (rest.front() != ':' || !all_digits(rest.substr(1)))) return false;
    return iequals(host, "localhost") || host == "127.0.0.1" || host == "[::1]";
}

bool service_request_allowed(const ServiceRequestHead& head) noexcept {
    if (!head.origin.empty()) return false;
    for (std::string_view site : head.sec_fetch_site) {
        if (site != "none") return false;
    }
    // Two Host headers are ambiguous: refuse rather than pick one.
    if (head.host.size() > 1) return false;
    if (head.host.size() == 1 && !is_loopback_authority(head.host.front())) return false;
    if (head.target_authority && !is_loopback_authority(*head.target_authority)) return false;
    return true;
}

ServiceTarget split_service_target(std::string_view target) noexcept {
    ServiceTarget t;
    std::string_view rest = target;
    if (!target.empty() && target.front() != '/') {
        const auto scheme_end = target.find("://");
        if (scheme_end != std::string_view::npos && scheme_end > 0) {
            rest = target.substr(scheme_end + 3);
            const auto authority_end = rest.find_first_of("/?");
            t.authority = rest.substr(0, authority_end);
            rest = authority_end == std::string_view::npos ? std::string_view("/") : rest.substr(authority_end);
            if (rest.front() == '?') rest = "/";
        }
    }
    t.path = rest.substr(0, rest.find('?'));
    return t;
}

}  // namespace velder::app
