#pragma once
// Writing one resolved header filter into a request's header fields.
#include <string>
#include <string_view>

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

}  // namespace velder::credential_resolver
