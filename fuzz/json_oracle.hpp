#pragma once
// The text-versus-value oracle's inputs: whether a text is JSON at all, and
// its value when the two readers can be compared on it.
#include <optional>
#include <string_view>

#include "json/json.hpp"

namespace velder::fuzz {

inline bool is_json(std::string_view text) { return json::parse(text, json::ParseOptions{.max_depth = 1000}).has_value(); }

// None when the text is not JSON or repeats a key in some object: a value
// keeps only the later member, where the text reader refuses a repeated
// member of a record, so the two cannot agree there.
inline std::optional<json::Value> comparable_value(std::string_view text) {
    auto v = json::parse(text, json::ParseOptions{.max_depth = 1000, .reject_duplicate_keys = true});
    if (!v) return std::nullopt;
    return std::move(*v);
}

}  // namespace velder::fuzz
