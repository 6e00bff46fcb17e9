#include "json/json.hpp"

namespace velder::json {

namespace {

Result<Value> build_strict(Cursor& c) {
    auto k = c.peek();
    if (!k) return fail(k.error());
    if (*k == Kind::Array) {
        if (auto r = c.begin_array(); !r) return fail(r.error());
        Value::Array a;
        for (bool first = true;; first = false) {
            auto more = c.array_next(first);
            if (!more) return fail(more.error());
            if (!*more) break;
            auto v = build_strict(c);
            if (!v) return v;
            a.push_back(std::move(*v));
        }
        return Value(std::move(a));
    }
    if (*k == Kind::Object) {
        if (auto r = c.begin_object(); !r) return fail(r.error());
        Value::Object o;
        for (bool first = true;; first = false) {
            auto key = c.object_next(first);
            if (!key) return fail(key.error());
            if (!*key) break;
            std::string name(**key);
            if (o.contains(name)) return fail(c.locate(Error(ErrorKind::DuplicateField, "duplicate key in object")));
            auto v = build_strict(c);
            if (!v) return v;
            o.emplace(std::move(name), std::move(*v));
        }
        return Value(std::move(o));
    }
    return c.read_value();
}

}  // namespace

Result<Value> parse(std::string_view text, ParseOptions options) {
    TextCursor c(text, ReadOptions{0, options.max_depth});
    auto v = options.reject_duplicate_keys ? build_strict(c) : c.read_value();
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
