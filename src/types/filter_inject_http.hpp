#pragma once
// The HTTP injection spec: what the agent changes in an HTTP request (header,
// query-parameter and JSON-body filters, an optional path restriction of the
// body filters, optional AWS signing). Carried by a directive's http and
// snowflake inject sections and by a zarv function's "httpInjectFilters".
//
// JSON: {"headers": [...], "queryParameters": [...], "contentType": "...",
//        "body": [...], "match": {"type": "path", "value": "/p"},
//        "signature": {"aws": {...}}}, every key optional; or an array of the
// six values in this order. Lists and "match" reject null; "contentType"
// and "signature" take null as none.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "types/filter.hpp"
#include "types/signing_record.hpp"

namespace velder::types {

// A text map; a member given twice keeps the later value.
using MatchFilter = std::map<std::string, std::string, std::less<>>;

struct VelderDirectiveFiltersInjectHTTP {
    std::vector<HeaderFilter> header_filters;
    std::vector<QueryParamFilter> query_param_filters;
    std::optional<std::string> content_type;
    std::vector<BodyFilter> body_filters;
    MatchFilter match_filter;
    std::optional<SignatureKind> signature;
    bool operator==(const VelderDirectiveFiltersInjectHTTP&) const = default;
};

// Found by the JSON codecs: read (text or buffered value, same result),
// write (wire form, declared order) and debug form (filter values redacted).
const json::Record<VelderDirectiveFiltersInjectHTTP>& json_record(const VelderDirectiveFiltersInjectHTTP*);

}  // namespace velder::types
