#pragma once
// Applying a credential function's response queries to the response of its
// HTTP call: one credential (name, value, expiry) per query, in order.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "types/collect_from_http.hpp"
#include "types/response_query.hpp"

namespace velder::types {

struct ResponseQueryResult {
    std::string credential_name;
    std::string value;  // a credential: never log it
    std::chrono::system_clock::time_point expiry;
};

// An unsigned 64-bit decimal with an optional leading "+". Reasons:
// "cannot parse integer from empty string", "invalid digit found in string",
// "number too large to fit in target type" (the first fault from the left).
tl::expected<std::uint64_t, std::string> parse_cache_time(std::string_view text);

// now + seconds, saturating at the largest representable time.
std::chrono::system_clock::time_point saturating_expiry(std::chrono::system_clock::time_point now,
                                                        std::uint64_t seconds) noexcept;

// For each query in order: the name (the template's first reference, else
// "Couldn't extract variable name from template <template>"), the value
// (run_ordered_request_chain), the cache time (fixed, or collected and
// parsed: "Couldn't parse cache time from zarv function HTTP response:
// <reason>"), the expiry now + cache time. Any failure ends the whole run
// with "Error processing response from zarv function: " and its text.
tl::expected<std::vector<ResponseQueryResult>, std::string> apply_response_queries(
    const std::vector<ResponseQuery>& queries, const HttpResponseData& response,
    std::chrono::system_clock::time_point now);

}  // namespace velder::types
