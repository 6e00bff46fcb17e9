#pragma once
// Rebuilding a request target's query from resolved query-parameter filters.
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "types/filter.hpp"

namespace velder::credential_resolver {

// The new request target. The Replace filters' pairs come first, in list
// order, form-urlencoded; then every existing pair that no filter names
// (by its decoded name), in its order and with its original bytes; a
// Delete filter's name is simply dropped. An absolute target is parsed and
// written back by the URL parser (scheme and host normalised, default port
// left out); an origin-form target keeps its path as it was. The fragment
// never stays. Errors: "Could not parse URL for query replacement: <why>",
// "Error replacing query parameters: <why>".
tl::expected<std::string, std::string> rewrite_query(std::string_view target,
                                                     const std::vector<types::QueryParamFilter>& filters);

}  // namespace velder::credential_resolver
