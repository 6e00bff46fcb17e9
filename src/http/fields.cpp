#include "http/fields.hpp"

#include <algorithm>

namespace velder::http {

namespace {

char lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_tchar(char c) noexcept {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

bool field_name_equals(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

bool is_valid_field_name(std::string_view name) noexcept {
    return !name.empty() && std::all_of(name.begin(), name.end(), is_tchar);
}

bool is_valid_field_value(std::string_view value) noexcept {
    return std::none_of(value.begin(), value.end(), [](char ch) {
        const auto b = static_cast<unsigned char>(ch);
        return b != '\t' && (b < 0x20 || b == 0x7F);
    });
}

std::vector<std::string_view> list_items(const HeaderList& fields, std::string_view name) {
    std::vector<std::string_view> items;
    for (const auto value : fields.get_all(name)) {
        std::size_t pos = 0;
        while (pos <= value.size()) {
            const auto comma = std::min(value.find(',', pos), value.size());
            auto item = value.substr(pos, comma - pos);
            while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
            while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
            if (!item.empty()) items.push_back(item);
            pos = comma + 1;
        }
    }
    return items;
}

bool list_has(const HeaderList& fields, std::string_view name, std::string_view token) {
    const auto items = list_items(fields, name);
    return std::any_of(items.begin(), items.end(), [token](std::string_view item) { return field_name_equals(item, token); });
}

void HeaderList::append(std::string name, std::string value) {
    headers_.push_back(Header{std::move(name), std::move(value)});
}

void HeaderList::set(std::string name, std::string value) {
    remove(name);
    append(std::move(name), std::move(value));
}

std::size_t HeaderList::remove(std::string_view name) {
    return std::erase_if(headers_, [name](const Header& h) { return field_name_equals(h.name, name); });
}

bool HeaderList::contains(std::string_view name) const noexcept { return get(name).has_value(); }

std::optional<std::string_view> HeaderList::get(std::string_view name) const noexcept {
    for (const auto& h : headers_) {
        if (field_name_equals(h.name, name)) return std::string_view(h.value);
    }
    return std::nullopt;
}

std::vector<std::string_view> HeaderList::get_all(std::string_view name) const {
    std::vector<std::string_view> out;
    for (const auto& h : headers_) {
        if (field_name_equals(h.name, name)) out.emplace_back(h.value);
    }
    return out;
}

std::size_t HeaderList::count(std::string_view name) const noexcept {
    return static_cast<std::size_t>(
        std::count_if(headers_.begin(), headers_.end(), [name](const Header& h) { return field_name_equals(h.name, name); }));
}

}  // namespace velder::http
