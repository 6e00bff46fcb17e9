#include "credential_resolver/query_injection.hpp"

#include <algorithm>

#include "net/form_urlencoded.hpp"
#include "net/url.hpp"

namespace velder::credential_resolver {

namespace {

std::string new_query(std::string_view old_query, const std::vector<types::QueryParamFilter>& filters) {
    std::string out;
    auto add = [&out](std::string_view piece) {
        if (!out.empty()) out += '&';
        out += piece;
    };
    for (const auto& f : filters) {
        if (f.action != types::InjectAction::Replace) continue;
        add(net::form_urlencoded_encode(f.param_name) + "=" + net::form_urlencoded_encode(f.param_value));
    }
    auto named = [&filters](std::string_view name) {
        return std::any_of(filters.begin(), filters.end(),
                           [name](const types::QueryParamFilter& f) { return f.param_name == name; });
    };
    std::size_t pos = 0;
    while (pos <= old_query.size()) {
        std::size_t amp = old_query.find('&', pos);
        if (amp == std::string_view::npos) amp = old_query.size();
        std::string_view piece = old_query.substr(pos, amp - pos);
        pos = amp + 1;
        if (piece.empty()) continue;
        auto pairs = net::form_urlencoded_parse(piece);
        if (!pairs.empty() && named(pairs.front().first)) continue;
        add(piece);
    }
    return out;
}

// Bytes a request line cannot carry.
bool is_request_target(std::string_view t) noexcept {
    if (t.empty()) return false;
    return std::none_of(t.begin(), t.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u <= 0x20 || u == 0x7F;
    });
}

std::string_view target_without_query(std::string_view target) noexcept {
    return target.substr(0, target.find_first_of("?#"));
}

}  // namespace

tl::expected<std::string, std::string> rewrite_query(std::string_view target,
                                                     const std::vector<types::QueryParamFilter>& filters) {
    std::string rebuilt;
    if (target.starts_with('/')) {
        const std::string_view path = target_without_query(target);
        std::string_view query;
        if (path.size() < target.size() && target[path.size()] == '?') {
            query = target.substr(path.size() + 1);
            query = query.substr(0, query.find('#'));
        }
        std::string q = new_query(query, filters);
        rebuilt = std::string(path);
        if (!q.empty()) rebuilt += "?" + q;
    } else {
        auto url = net::Url::parse(target);
        if (!url) return tl::make_unexpected("Could not parse URL for query replacement: " + std::string(net::to_string(url.error())));
        std::string q = new_query(url->query().value_or(""), filters);
        url->set_query(q.empty() ? std::nullopt : std::optional<std::string_view>(q));
        url->set_fragment(std::nullopt);
        rebuilt = url->href();
    }
    if (!is_request_target(rebuilt))
        return tl::make_unexpected(std::string("Error replacing query parameters: invalid request target"));
    return rebuilt;
}

}  // namespace velder::credential_resolver
