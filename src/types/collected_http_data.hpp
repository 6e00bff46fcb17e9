#pragma once
// One value collected from a workload's request, as the credentials request
// reports it: {"path":..,"type":"http.header"|"http.body"|"http.identity","value":..|null}.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "json/json.hpp"
#include "types/collect_http_request.hpp"

namespace velder::types {

struct CollectedHttpData {
    CollectLocation location = CollectLocation::Header;
    HttpPath path;
    std::optional<std::string> value;
    bool operator==(const CollectedHttpData&) const = default;
};

// The location and path of the request that produced the value; the value
// stored as given.
CollectedHttpData collected_http_data_from_request(const CheckedHttpCollectRequest& request,
                                                   std::optional<std::string> value);
CollectedHttpData collected_http_data_from_request(const NonIdentityHttpCollectRequest& request,
                                                   std::optional<std::string> value);

// The JSON object (keys path, type, value).
json::Value serialize_collected_http_data(const CollectedHttpData& data);

// Hash over location, path segments and value (for cache keys that compare
// collected data by value).
std::size_t hash_value(const CollectedHttpData& data) noexcept;

}  // namespace velder::types

namespace velder::json {

template <>
struct Codec<types::CollectedHttpData> {
    void write(Writer& w, const types::CollectedHttpData& v) const;
    // CollectedHttpData { location: Header, path: HttpPath { .. }, value: Some(***REDACTED***) }
    void debug(DebugWriter& d, const types::CollectedHttpData& v) const;
};

}  // namespace velder::json

template <>
struct std::hash<velder::types::CollectedHttpData> {
    std::size_t operator()(const velder::types::CollectedHttpData& d) const noexcept {
        return velder::types::hash_value(d);
    }
};
