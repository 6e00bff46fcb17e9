#pragma once
// Body filters: which apply to a request path, and applying one to a JSON
// document at its dotted path.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "json/value.hpp"
#include "types/filter.hpp"
#include "types/filter_inject_http.hpp"

namespace velder::types {

// Copies of the inject section's body filters, unless its match filter is
// {"type": "path", "value": p} with p differing byte-wise from `path`; none
// when restricted away or when the section has no body filters.
std::optional<std::vector<BodyFilter>> body_filters_for_path(const VelderDirectiveFiltersInjectHTTP& spec,
                                                             std::string_view path);

// "" stays ""; "a.b" becomes "/a/b".
std::string dotted_path_to_pointer(std::string_view dotted);

inline constexpr std::string_view kBodyFilterMissingValue = "Body filter is missing its value field";

// Splits the path at its last "." into parent and key, resolves the parent as
// a JSON Pointer (RFC 6901) and, when it is an object, deletes the key or
// sets it to the value as a JSON string. A parent that does not resolve or is
// no object leaves the document unchanged (success). Fails only for Replace
// without a value.
tl::expected<void, std::string> apply_body_filter(const BodyFilter& filter, json::Value& document);

}  // namespace velder::types
