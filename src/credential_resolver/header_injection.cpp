#include "credential_resolver/header_injection.hpp"

namespace velder::credential_resolver {

namespace {

// Names are tokens, so ASCII lower-casing is the whole of it: a name with
// any other byte is refused by the token check that follows.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool is_header_value(std::string_view v) noexcept {
    for (unsigned char c : v)
        if (!(c == '\t' || (c >= 0x20 && c != 0x7F))) return false;
    return true;
}

}  // namespace

tl::expected<void, std::string> insert_request_header(http::HeaderList& headers, std::string_view name,
                                                      std::string_view value) {
    std::string lower = ascii_lower(name);
    if (!http::is_valid_field_name(lower)) return tl::make_unexpected(std::string(kInvalidHeaderName));
    if (!is_header_value(value)) return tl::make_unexpected(std::string(kInvalidHeaderValue));
    headers.set(std::move(lower), std::string(value));
    return {};
}

tl::expected<void, std::string> apply_header_filter(http::HeaderList& headers, const types::HeaderFilter& filter) {
    return apply_prepared_header_filter(headers, prepare_header_filter(filter));
}

PreparedHeaderFilter prepare_header_filter(const types::HeaderFilter& filter) {
    PreparedHeaderFilter p;
    p.action = filter.action;
    p.value = filter.field_value;
    // Delete: the name as given; Replace: insert_request_header's checks, in its order.
    if (filter.action == types::InjectAction::Delete) {
        p.name = filter.field_name;
        if (!http::is_valid_field_name(p.name)) p.error = kInvalidHeaderName;
        return p;
    }
    p.name = ascii_lower(filter.field_name);
    if (!http::is_valid_field_name(p.name)) {
        p.error = kInvalidHeaderName;
    } else if (!is_header_value(p.value)) {
        p.error = kInvalidHeaderValue;
    }
    return p;
}

std::vector<PreparedHeaderFilter> prepare_header_filters(const std::vector<types::HeaderFilter>& filters) {
    std::vector<PreparedHeaderFilter> out;
    out.reserve(filters.size());
    for (const auto& filter : filters) out.push_back(prepare_header_filter(filter));
    return out;
}

tl::expected<void, std::string> apply_prepared_header_filter(http::HeaderList& headers,
                                                             const PreparedHeaderFilter& prepared) {
    if (prepared.error) return tl::make_unexpected(std::string(*prepared.error));
    if (prepared.action == types::InjectAction::Delete) {
        headers.remove(prepared.name);
        return {};
    }
    // set(), with both texts built where they stay.
    headers.remove(prepared.name);
    headers.append_copy(prepared.name, prepared.value);
    return {};
}

}  // namespace velder::credential_resolver
