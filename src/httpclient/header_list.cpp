#include "httpclient/header_list.hpp"

#include <algorithm>

namespace velder::httpclient {

namespace {

char lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_tchar(char c) noexcept {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

bool header_name_equals(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

bool is_valid_header_name(std::string_view name) noexcept {
    return !name.empty() && std::all_of(name.begin(), name.end(), is_tchar);
}

void HeaderList::append(std::string name, std::string value) {
    headers_.push_back(Header{std::move(name), std::move(value)});
}

void HeaderList::set(std::string name, std::string value) {
    remove(name);
    append(std::move(name), std::move(value));
}

std::size_t HeaderList::remove(std::string_view name) {
    return std::erase_if(headers_, [name](const Header& h) { return header_name_equals(h.name, name); });
}

bool HeaderList::contains(std::string_view name) const noexcept { return get(name).has_value(); }

std::optional<std::string_view> HeaderList::get(std::string_view name) const noexcept {
    for (const auto& h : headers_) {
        if (header_name_equals(h.name, name)) return std::string_view(h.value);
    }
    return std::nullopt;
}

std::vector<std::string_view> HeaderList::get_all(std::string_view name) const {
    std::vector<std::string_view> out;
    for (const auto& h : headers_) {
        if (header_name_equals(h.name, name)) out.emplace_back(h.value);
    }
    return out;
}

}  // namespace velder::httpclient
