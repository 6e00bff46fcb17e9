#pragma once
// A dotted path into a JSON document (or a header name as a one-segment
// path): "data.items.0.id". Segments are never empty; a "." always
// separates segments, so a key holding a dot cannot be named.
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "json/json.hpp"

namespace velder::types {

struct HttpPath {
    std::vector<std::string> segments;
    bool operator==(const HttpPath&) const = default;
};

// Splits at every "."; any empty segment (also the empty text) fails with
// "HttpPaths must not contain empty segments, but the provided path is '<text>'".
tl::expected<HttpPath, std::string> parse_http_path(std::string_view text);

// The segments joined with "." (text, display and JSON form).
std::string fmt_http_path(const HttpPath& path);

}  // namespace velder::types

namespace velder::json {

// Read from a JSON string through parse_http_path; written as its text;
// printed as HttpPath { segments: [..] }.
template <>
struct Codec<types::HttpPath> {
    Result<void> read(Cursor& c, types::HttpPath& out) const;
    void write(Writer& w, const types::HttpPath& v) const;
    void debug(DebugWriter& d, const types::HttpPath& v) const;
};

}  // namespace velder::json
