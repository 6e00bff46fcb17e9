#pragma once
// Inject filters: one change to a request header, URI query parameter or
// JSON body field, in the wire form the control plane sends (an object of
// texts) and in record form.
//
// Wire forms (member values are all JSON strings; a name given twice counts
// once, the later value wins):
//   header / query parameter: {"action": "replace"|"delete", "<name>": "<value>"}
//   body: {"action": ..., "path": "a.b", "value": "..."}  ("value" only with replace)
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "json/json.hpp"

namespace velder::types {

enum class InjectAction : std::uint8_t { Replace, Delete };

// "replace" -> Replace, "delete" -> Delete, exactly; otherwise
// "Invalid inject action: '<text>'".
tl::expected<InjectAction, std::string> parse_inject_action(std::string_view text);
// "replace" / "delete".
std::string_view format_inject_action(InjectAction a) noexcept;
// "Replace" / "Delete".
std::string_view inject_action_debug_name(InjectAction a) noexcept;

struct HeaderFilter {
    std::string field_name;
    std::string field_value;  // may hold credential references
    InjectAction action = InjectAction::Replace;
    bool operator==(const HeaderFilter&) const = default;
};

struct QueryParamFilter {
    std::string param_name;
    std::string param_value;  // may hold credential references
    InjectAction action = InjectAction::Replace;
    bool operator==(const QueryParamFilter&) const = default;
};

// Read from the wire, `value` is present for Replace and absent for Delete.
struct BodyFilter {
    std::optional<std::string> value;  // may hold credential references
    InjectAction action = InjectAction::Replace;
    std::string path;  // dotted path of the body field
    bool operator==(const BodyFilter&) const = default;
};

// The wire form of one filter.
using FilterMap = std::map<std::string, std::string, std::less<>>;

// Conversions from the wire form; the messages are the directive reader's.
tl::expected<HeaderFilter, std::string> header_filter_from_map(FilterMap map);
tl::expected<QueryParamFilter, std::string> query_param_filter_from_map(FilterMap map);
tl::expected<BodyFilter, std::string> body_filter_from_map(FilterMap map);

// Back to the wire form.
FilterMap header_filter_to_map(const HeaderFilter& f);
FilterMap header_filter_to_map(const QueryParamFilter& f);
FilterMap body_filter_to_map(const BodyFilter& f);

}  // namespace velder::types

namespace velder::json {

// Filters read from and write to their wire form. Debug forms show names and
// paths, never values: HeaderFilter { field_name: "Authorization",
// field_value: ***REDACTED***, action: Replace }.
template <>
struct Codec<types::HeaderFilter> {
    Result<void> read(Cursor& c, types::HeaderFilter& out) const;
    void write(Writer& w, const types::HeaderFilter& v) const;
    void debug(DebugWriter& d, const types::HeaderFilter& v) const;
};

template <>
struct Codec<types::QueryParamFilter> {
    Result<void> read(Cursor& c, types::QueryParamFilter& out) const;
    void write(Writer& w, const types::QueryParamFilter& v) const;
    void debug(DebugWriter& d, const types::QueryParamFilter& v) const;
};

template <>
struct Codec<types::BodyFilter> {
    Result<void> read(Cursor& c, types::BodyFilter& out) const;
    void write(Writer& w, const types::BodyFilter& v) const;
    void debug(DebugWriter& d, const types::BodyFilter& v) const;
};

}  // namespace velder::json
