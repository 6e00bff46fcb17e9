#include "types/filter.hpp"

namespace velder::types {
namespace {

std::string wrong_count(std::string_view expected, std::size_t found) {
    return "Filter has the wrong number of fields, expected " + std::string(expected) + ", found " +
           std::to_string(found);
}

std::optional<std::string> take(FilterMap& map, std::string_view key) {
    auto it = map.find(key);
    if (it == map.end()) return std::nullopt;
    std::string v = std::move(it->second);
    map.erase(it);
    return v;
}

struct NameValue {
    std::string name;
    std::string value;
    InjectAction action;
};

// Header and query-parameter entries share one shape.
tl::expected<NameValue, std::string> name_value_from_map(FilterMap map, std::string_view type_name) {
    if (map.size() != 2) return tl::unexpected(wrong_count("2", map.size()));
    auto action_text = take(map, "action");
    if (!action_text) return tl::unexpected(std::string(type_name) + " is missing 'action' field");
    auto action = parse_inject_action(*action_text);
    if (!action) return tl::unexpected(std::move(action.error()));
    auto& entry = *map.begin();
    return NameValue{entry.first, std::move(entry.second), *action};
}

}  // namespace

tl::expected<InjectAction, std::string> parse_inject_action(std::string_view text) {
    if (text == "replace") return InjectAction::Replace;
    if (text == "delete") return InjectAction::Delete;
    return tl::unexpected("Invalid inject action: '" + std::string(text) + "'");
}

std::string_view format_inject_action(InjectAction a) noexcept {
    return a == InjectAction::Delete ? "delete" : "replace";
}

std::string_view inject_action_debug_name(InjectAction a) noexcept {
    return a == InjectAction::Delete ? "Delete" : "Replace";
}

tl::expected<HeaderFilter, std::string> header_filter_from_map(FilterMap map) {
    auto nv = name_value_from_map(std::move(map), "HeaderFilter");
    if (!nv) return tl::unexpected(std::move(nv.error()));
    return HeaderFilter{std::move(nv->name), std::move(nv->value), nv->action};
}

tl::expected<QueryParamFilter, std::string> query_param_filter_from_map(FilterMap map) {
    auto nv = name_value_from_map(std::move(map), "QueryParamFilter");
    if (!nv) return tl::unexpected(std::move(nv.error()));
    return QueryParamFilter{std::move(nv->name), std::move(nv->value), nv->action};
}

tl::expected<BodyFilter, std::string> body_filter_from_map(FilterMap map) {
    if (map.size() < 2 || map.size() > 3) return tl::unexpected(wrong_count("2-3", map.size()));
    auto action_text = take(map, "action");
    if (!action_text) return tl::unexpected(std::string("BodyFilter is missing 'action' field"));
    auto action = parse_inject_action(*action_text);
    if (!action) return tl::unexpected(std::move(action.error()));
    auto path = take(map, "path");
    if (!path) return tl::unexpected(std::string("BodyFilter is missing 'path' field"));
    auto value = take(map, "value");
    if (*action == InjectAction::Delete) {
        value.reset();
    } else if (!value) {
        return tl::unexpected(std::string("BodyFilter is missing 'value' field"));
    }
    // Anything left over is ignored.
    return BodyFilter{std::move(value), *action, std::move(*path)};
}

FilterMap header_filter_to_map(const HeaderFilter& f) {
    FilterMap m;
    m.emplace("action", format_inject_action(f.action));
    m.emplace(f.field_name, f.field_value);
    return m;
}

FilterMap header_filter_to_map(const QueryParamFilter& f) {
    FilterMap m;
    m.emplace("action", format_inject_action(f.action));
    m.emplace(f.param_name, f.param_value);
    return m;
}

FilterMap body_filter_to_map(const BodyFilter& f) {
    FilterMap m;
    m.emplace("action", format_inject_action(f.action));
    m.emplace("path", f.path);
    if (f.value) m.emplace("value", *f.value);
    return m;
}

}  // namespace velder::types

namespace velder::json {
namespace {

template <class T, class F>
Result<void> read_filter(Cursor& c, T& out, F from_map) {
    types::FilterMap map;
    if (auto r = Codec<types::FilterMap>{}.read(c, map); !r) return r;
    auto f = from_map(std::move(map));
    if (!f) return fail(c.locate(Error::custom(std::move(f.error()))));
    out = std::move(*f);
    return {};
}

void debug_action(DebugWriter& d, types::InjectAction a) {
    d.field("action");
    d.raw(types::inject_action_debug_name(a));
}

}  // namespace

Result<void> Codec<types::HeaderFilter>::read(Cursor& c, types::HeaderFilter& out) const {
    return read_filter(c, out, types::header_filter_from_map);
}

void Codec<types::HeaderFilter>::write(Writer& w, const types::HeaderFilter& v) const {
    Codec<types::FilterMap>{}.write(w, types::header_filter_to_map(v));
}

void Codec<types::HeaderFilter>::debug(DebugWriter& d, const types::HeaderFilter& v) const {
    d.begin_struct("HeaderFilter");
    d.field("field_name");
    d.quoted(v.field_name);
    d.field("field_value");
    d.raw(kRedacted);
    debug_action(d, v.action);
    d.end_struct();
}

Result<void> Codec<types::QueryParamFilter>::read(Cursor& c, types::QueryParamFilter& out) const {
    return read_filter(c, out, types::query_param_filter_from_map);
}

void Codec<types::QueryParamFilter>::write(Writer& w, const types::QueryParamFilter& v) const {
    Codec<types::FilterMap>{}.write(w, types::header_filter_to_map(v));
}

void Codec<types::QueryParamFilter>::debug(DebugWriter& d, const types::QueryParamFilter& v) const {
    d.begin_struct("QueryParamFilter");
    d.field("param_name");
    d.quoted(v.param_name);
    d.field("param_value");
    d.raw(kRedacted);
    debug_action(d, v.action);
    d.end_struct();
}

Result<void> Codec<types::BodyFilter>::read(Cursor& c, types::BodyFilter& out) const {
    return read_filter(c, out, types::body_filter_from_map);
}

void Codec<types::BodyFilter>::write(Writer& w, const types::BodyFilter& v) const {
    Codec<types::FilterMap>{}.write(w, types::body_filter_to_map(v));
}

void Codec<types::BodyFilter>::debug(DebugWriter& d, const types::BodyFilter& v) const {
    d.begin_struct("BodyFilter");
    d.field("value");
    d.redacted_option(v.value.has_value());
    debug_action(d, v.action);
    d.field("path");
    d.quoted(v.path);
    d.end_struct();
}

}  // namespace velder::json
