#pragma once
// Writing one resolved header filter into a request's header fields.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "http/fields.hpp"
#include "types/filter.hpp"

namespace velder::credential_resolver {

inline constexpr std::string_view kInvalidHeaderName = "invalid HTTP header name";
inline constexpr std::string_view kInvalidHeaderValue = "failed to parse header value";

// The name lower-cased; every value of that name (any letter case) replaced
// by this one. A name that is not a token, or a value with a control byte
// other than tab, fails and leaves the fields as they were.
tl::expected<void, std::string> insert_request_header(http::HeaderList& headers, std::string_view name,
                                                      std::string_view value);

// Replace: insert_request_header. Delete: every value of that name removed.
tl::expected<void, std::string> apply_header_filter(http::HeaderList& headers, const types::HeaderFilter& filter);

// A header filter checked once for applying it many times: what
// apply_header_filter does with it, without lower-casing or checking its
// name and value again. The value is a view of the filter's own.
struct PreparedHeaderFilter {
    types::InjectAction action = types::InjectAction::Replace;
    std::string name;  // Replace: lower case; Delete: as given
    std::string_view value;
    std::optional<std::string_view> error;  // apply_header_filter's failure
};

// The filter as apply_header_filter judges it; valid while `filter` lives
// unchanged. The filters in order, each so.
PreparedHeaderFilter prepare_header_filter(const types::HeaderFilter& filter);
std::vector<PreparedHeaderFilter> prepare_header_filters(const std::vector<types::HeaderFilter>& filters);

// The prepared filter applied: what apply_header_filter does.
tl::expected<void, std::string> apply_prepared_header_filter(http::HeaderList& headers,
                                                             const PreparedHeaderFilter& prepared);

}  // namespace velder::credential_resolver
