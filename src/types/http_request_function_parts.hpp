#pragma once
// The HTTP call of a credential function: method, host, port, path, TLS,
// time-outs, headers, query parameters, an optional JSON body template and
// an optional injection spec for the call itself. Read from the directive
// only, never written back.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "json/json.hpp"
#include "types/body_template.hpp"
#include "types/filter_inject_http.hpp"

namespace velder::types {

enum class HttpMethod : std::uint8_t { Get, Head, Post, Put, Delete, Connect, Options, Trace, Patch };

// "GET", "HEAD", ... (the JSON text and the method sent).
std::string_view http_method_text(HttpMethod m) noexcept;

struct Header {
    std::string name;
    std::string value;  // may be a credential: redacted in the debug form
    bool operator==(const Header&) const = default;
};

// A JSON object of texts; a member given twice keeps the later value.
using QueryParamMap = std::map<std::string, std::string, std::less<>>;
using HeaderMap = std::map<std::string, std::string, std::less<>>;

// Exactly one member, else "Header must have exactly one key-value pair, but it has <n>".
tl::expected<Header, std::string> header_from_single_pair(HeaderMap map);

struct HttpRequestFunctionParts {
    HttpMethod method = HttpMethod::Get;
    std::string host;
    std::uint16_t port = 0;
    std::optional<std::string> path;
    bool tls = false;
    std::uint64_t timeout_connect = 0;  // whole seconds
    std::uint64_t timeout = 0;          // whole seconds
    std::vector<Header> headers;
    std::optional<std::vector<QueryParamMap>> query_params;
    std::optional<HttpBodyTemplate> template_;  // JSON key "template"
    std::optional<VelderDirectiveFiltersInjectHTTP> http_inject_filters;
    bool operator==(const HttpRequestFunctionParts&) const = default;
};

// Object form (keys in any order, unknown keys skipped, duplicates and the
// first missing required key named) or an array of the eleven values.
// Debug form: HttpRequestFunctionParts { method: Get, host: "..", ... } with
// header and query values, template data and filter values redacted.
const json::Enum<HttpMethod>& json_enum(const HttpMethod*);
const json::Record<HttpRequestFunctionParts>& json_record(const HttpRequestFunctionParts*);

json::Result<HttpRequestFunctionParts> deserialize_http_request_function_parts(std::string_view text);
json::Result<HttpRequestFunctionParts> deserialize_http_request_function_parts_from_value(const json::Value& value);

}  // namespace velder::types

namespace velder::json {

// One header object, converted by header_from_single_pair. Header { name: "..", value: ***REDACTED*** }.
template <>
struct Codec<types::Header> {
    Result<void> read(Cursor& c, types::Header& out) const;
    void debug(DebugWriter& d, const types::Header& v) const;
};

}  // namespace velder::json
