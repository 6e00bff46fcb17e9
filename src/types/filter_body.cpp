#include "types/filter_body.hpp"

#include <cstdint>

namespace velder::types {
namespace {

// "~1" -> "/", then "~0" -> "~".
std::string unescape_token(std::string_view token) {
    std::string out;
    out.reserve(token.size());
    for (std::size_t i = 0; i < token.size(); ++i) {
        if (token[i] == '~' && i + 1 < token.size() && token[i + 1] == '1') {
            out += '/';
            ++i;
        } else {
            out += token[i];
        }
    }
    std::string result;
    result.reserve(out.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (out[i] == '~' && i + 1 < out.size() && out[i + 1] == '0') {
            result += '~';
            ++i;
        } else {
            result += out[i];
        }
    }
    return result;
}

// Decimal digits without sign or leading zero ("0" itself allowed).
std::optional<std::size_t> array_index(std::string_view token) {
    if (token.empty() || token.size() > 19) return std::nullopt;
    if (token.size() > 1 && token[0] == '0') return std::nullopt;
    std::uint64_t v = 0;
    for (char c : token) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return static_cast<std::size_t>(v);
}

json::Value* resolve_pointer(json::Value& document, std::string_view pointer) {
    if (pointer.empty()) return &document;
    if (pointer.front() != '/') return nullptr;
    json::Value* at = &document;
    std::string_view rest = pointer.substr(1);
    while (true) {
        const auto slash = rest.find('/');
        const std::string token = unescape_token(rest.substr(0, slash));
        if (at->is_object()) {
            at = at->find(token);
            if (!at) return nullptr;
        } else if (at->is_array()) {
            auto i = array_index(token);
            auto& a = at->as_array();
            if (!i || *i >= a.size()) return nullptr;
            at = &a[*i];
        } else {
            return nullptr;
        }
        if (slash == std::string_view::npos) return at;
        rest = rest.substr(slash + 1);
    }
}

}  // namespace

std::optional<std::vector<BodyFilter>> body_filters_for_path(const VelderDirectiveFiltersInjectHTTP& spec,
                                                             std::string_view path) {
    const auto type = spec.match_filter.find("type");
    const auto value = spec.match_filter.find("value");
    if (type != spec.match_filter.end() && value != spec.match_filter.end() && type->second == "path" &&
        value->second != path) {
        return std::nullopt;
    }
    if (spec.body_filters.empty()) return std::nullopt;
    return spec.body_filters;
}

std::string dotted_path_to_pointer(std::string_view dotted) {
    if (dotted.empty()) return {};
    std::string out;
    out.reserve(dotted.size() + 1);
    out += '/';
    for (char c : dotted) out += c == '.' ? '/' : c;
    return out;
}

tl::expected<void, std::string> apply_body_filter(const BodyFilter& filter, json::Value& document) {
    if (filter.action == InjectAction::Replace && !filter.value) {
        return tl::unexpected(std::string(kBodyFilterMissingValue));
    }
    const std::string_view path = filter.path;
    const auto dot = path.rfind('.');
    const std::string_view parent = dot == std::string_view::npos ? std::string_view() : path.substr(0, dot);
    const std::string_view key = dot == std::string_view::npos ? path : path.substr(dot + 1);

    json::Value* target = resolve_pointer(document, dotted_path_to_pointer(parent));
    if (!target || !target->is_object()) return {};
    auto& object = target->as_object();
    if (filter.action == InjectAction::Delete) {
        if (auto it = object.find(key); it != object.end()) object.erase(it);
    } else {
        object.insert_or_assign(std::string(key), json::Value(*filter.value));
    }
    return {};
}

}  // namespace velder::types
