#pragma once
// Response queries of a credential function: which credential a response
// yields (the first "$name" of the field template), the collect request of
// its value, and how long it may be cached (collected from the response, or
// a fixed number of seconds).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <variant>
#include <vector>

#include "json/json.hpp"
#include "types/collect_http_request.hpp"

namespace velder::types {

// The JSON record; null counts as absent for the four optional keys.
struct ResponseQueryUnchecked {
    std::string field_template;
    std::optional<HttpCollectRequest> value_collect;
    std::optional<HttpCollectRequest> value_collect_multi;
    std::optional<HttpCollectRequest> cache_with;
    std::optional<std::uint64_t> cache_duration;
};

struct CacheWith {
    // HttpCollectRequest: the cache time is the number it collects.
    // RawSeconds: a fixed number of seconds.
    std::variant<HttpCollectRequest, std::uint64_t> source;
    bool operator==(const CacheWith&) const = default;
};

struct ResponseQuery {
    std::string field_template;
    HttpCollectRequest value_collect;
    CacheWith cache_with;
    bool operator==(const ResponseQuery&) const = default;
};

// Exactly one of value_collect / value_collect_multi, then exactly one of
// cache_with / cache_duration; the first failing rule's message.
tl::expected<ResponseQuery, std::string> check_response_query(ResponseQueryUnchecked q);

json::Result<ResponseQuery> deserialize_response_query(std::string_view text);
json::Result<ResponseQuery> deserialize_response_query_from_value(const json::Value& value);
// A JSON array of queries; the first failing element fails the list.
json::Result<std::vector<ResponseQuery>> deserialize_response_query_list(std::string_view text);
json::Result<std::vector<ResponseQuery>> deserialize_response_query_list_from_value(const json::Value& value);

const json::Record<ResponseQueryUnchecked>& json_record(const ResponseQueryUnchecked*);

}  // namespace velder::types

namespace velder::json {

template <>
struct Codec<types::CacheWith> {
    // HttpCollectRequest(..) / RawSeconds(300)
    void debug(DebugWriter& d, const types::CacheWith& v) const;
};

// Read as ResponseQueryUnchecked, then checked.
// ResponseQuery { field_template: "..", value_collect: .., cache_with: .. }
template <>
struct Codec<types::ResponseQuery> {
    Result<void> read(Cursor& c, types::ResponseQuery& out) const;
    void debug(DebugWriter& d, const types::ResponseQuery& v) const;
};

}  // namespace velder::json
