#include "json/json.hpp"

#include "json/cursor_util.hpp"

namespace velder::json {

Result<Value> parse(std::string_view text, ParseOptions options) {
    TextCursor c(text, ReadOptions{0, options.max_depth});
    auto v = build_value(c, options.reject_duplicate_keys);
    if (!v) return v;
    if (auto r = c.finish(); !r) return fail(std::move(r.error()));
    return v;
}

void Codec<Value>::debug(DebugWriter& d, const Value& v) const {
    switch (v.kind()) {
        case Kind::Null: d.raw("Null"); return;
        case Kind::Bool:
            d.begin_tuple("Bool");
            d.item();
            d.boolean(v.as_bool());
            d.end_tuple();
            return;
        case Kind::Number:
            d.begin_tuple("Number");
            d.item();
            d.raw(v.number_text());
            d.end_tuple();
            return;
        case Kind::String:
            d.begin_tuple("String");
            d.item();
            d.quoted(v.as_string());
            d.end_tuple();
            return;
        case Kind::Array:
            d.raw("Array ");
            d.begin_list();
            for (const auto& e : v.as_array()) {
                d.item();
                debug(d, e);
            }
            d.end_list();
            return;
        case Kind::Object:
            d.raw("Object ");
            d.begin_map();
            for (const auto& [k, e] : v.as_object()) {
                d.entry();
                d.quoted(k);
                d.entry_value();
                debug(d, e);
            }
            d.end_map();
            return;
    }
}

}  // namespace velder::json
