#include "types/collect_from_http.hpp"

#include "json/json.hpp"

namespace velder::types {

namespace {

bool is_tchar(unsigned char c) noexcept {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    switch (c) {
        case '!':
        case '#':
        case '$':
        case '%':
        case '&':
        case '\'':
        case '*':
        case '+':
        case '-':
        case '.':
        case '^':
        case '_':
        case '`':
        case '|':
        case '~':
            return true;
        default:
            return false;
    }
}

bool ascii_iequal(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto x = static_cast<unsigned char>(a[i]);
        auto y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

// Tab and visible ASCII only.
bool is_visible_ascii(std::string_view v) noexcept {
    for (char ch : v) {
        auto c = static_cast<unsigned char>(ch);
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    }
    return true;
}

tl::expected<std::string, std::string> collect_header(const std::string& name, const HttpResponseData& response) {
    const std::string* value = response.first_header(name);
    if (!value) return tl::unexpected("Header " + name + " not found in response");
    if (!is_visible_ascii(*value)) {
        return tl::unexpected("Error converting header " + name + " to string: failed to convert header to a str");
    }
    return *value;
}

tl::expected<std::string, std::string> collect_body_path(const HttpPath& path, std::string_view text) {
    auto r = collect_json_path(path, text);
    if (!r) return tl::unexpected("Error collecting path " + fmt_http_path(path) + " from JSON body: " + r.error());
    return r;
}

}  // namespace

bool is_http_header_name(std::string_view name) noexcept {
    if (name.empty()) return false;
    for (char c : name) {
        if (!is_tchar(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

const std::string* HttpResponseData::first_header(std::string_view name) const noexcept {
    if (!is_http_header_name(name)) return nullptr;
    for (const auto& [n, v] : headers) {
        if (ascii_iequal(n, name)) return &v;
    }
    return nullptr;
}

std::optional<std::string> json_value_at_path(const json::Value& document, const HttpPath& path) {
    const json::Value* current = &document;
    for (const auto& segment : path.segments) {
        current = current->find(segment);  // null for non-objects: arrays are never indexed
        if (!current) return std::nullopt;
    }
    if (current->is_null()) return std::nullopt;
    if (current->is_string()) return current->as_string();
    std::string out;
    json::TextWriter w(out);
    w.value(*current);
    return out;
}

tl::expected<std::string, std::string> collect_json_path(const HttpPath& path, std::string_view text) {
    auto document = json::parse(text);
    if (!document) return tl::unexpected("Couldn't parse JSON string: " + document.error().text());
    auto value = json_value_at_path(*document, path);
    if (!value) return tl::unexpected("Couldn't find " + fmt_http_path(path) + " in JSON");
    return std::move(*value);
}

tl::expected<std::string, std::string> collect_from_http_response(const HttpCollectRequest& request,
                                                                  const HttpResponseData& response) {
    if (const auto* h = std::get_if<HeaderAsText>(&request.base_request)) return collect_header(h->name, response);
    return collect_body_path(std::get<BodyAsJson>(request.base_request).path, response.body);
}

tl::expected<std::string, std::string> run_ordered_request_chain(const HttpCollectRequest& request,
                                                                 const HttpResponseData& response) {
    auto current = collect_from_http_response(request, response);
    if (!current) {
        return tl::unexpected("Error processing first request in ordered request chain: " + current.error());
    }
    for (const auto& refinement : request.refinement_requests) {
        auto next = collect_body_path(refinement.path, *current);
        if (!next) return next;
        current = std::move(next);
    }
    return current;
}

}  // namespace velder::types
