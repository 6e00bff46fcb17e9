#pragma once
// Evaluating HTTP collect requests against a response: a header's text, the
// value at a path of a JSON body, and the ordered refinement chain that
// reaches into JSON carried as text. Pure functions; errors are texts that
// callers nest into their own messages.
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "json/value.hpp"
#include "types/collect_http_request.hpp"

namespace velder::types {

// The response as collectors see it.
struct HttpResponseData {
    // Header fields in arrival order; names compare without regard to ASCII
    // case, a repeated name keeps every value.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The first value stored under `name`; none when absent or when `name`
    // is not a valid header field name.
    const std::string* first_header(std::string_view name) const noexcept;
};

// The value at `path`: absent for a missing key, a segment applied to
// anything but an object (arrays are not indexed) or a final null; a
// string's content; any other value as compact JSON (sorted keys, numbers
// in their original text).
std::optional<std::string> json_value_at_path(const json::Value& document, const HttpPath& path);

// Parses `text` as exactly one JSON document and takes the value at `path`.
// "Couldn't parse JSON string: <reader's description>" or
// "Couldn't find <path> in JSON".
tl::expected<std::string, std::string> collect_json_path(const HttpPath& path, std::string_view text);

// Applies the base request only.
tl::expected<std::string, std::string> collect_from_http_response(const HttpCollectRequest& request,
                                                                  const HttpResponseData& response);

// The base request, then every refinement on the previous step's text.
tl::expected<std::string, std::string> run_ordered_request_chain(const HttpCollectRequest& request,
                                                                 const HttpResponseData& response);

// RFC 9110 token characters, at least one.
bool is_http_header_name(std::string_view name) noexcept;

}  // namespace velder::types
