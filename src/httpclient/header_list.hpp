#pragma once
// The client's header fields are the HTTP kit's ordered field list.
#include <string_view>

#include "http/fields.hpp"

namespace velder::httpclient {

using Header = http::Header;
using HeaderList = http::HeaderList;

inline bool header_name_equals(std::string_view a, std::string_view b) noexcept { return http::field_name_equals(a, b); }
inline bool is_valid_header_name(std::string_view name) noexcept { return http::is_valid_field_name(name); }

}  // namespace velder::httpclient
