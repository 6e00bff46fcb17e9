#include "json/cursor.hpp"

#include "json/cursor_util.hpp"

namespace velder::json {

Error Cursor::invalid_type(std::string_view expected) {
    auto k = peek();
    if (!k) return k.error();
    if (*k == Kind::Array) return locate_next(Error::invalid_type("sequence", expected));
    if (*k == Kind::Object) return locate_next(Error::invalid_type("map", expected));
    auto d = describe_next();
    if (!d) return d.error();
    return locate(Error::invalid_type(*d, expected));
}

Error Cursor::expected_value() { return locate_next(Error(ErrorKind::Syntax, "expected value")); }

Result<Value> build_value(Cursor& c, bool reject_duplicate_keys) {
    auto k = c.peek();
    if (!k) return fail(k.error());
    switch (*k) {
        case Kind::Null: {
            if (auto r = c.read_null(); !r) return fail(r.error());
            return Value();
        }
        case Kind::Bool: {
            auto b = c.read_bool();
            if (!b) return fail(b.error());
            return Value(*b);
        }
        case Kind::Number: {
            auto n = c.read_number();
            if (!n) return fail(n.error());
            return *Value::from_number_text(*n);
        }
        case Kind::String: {
            auto s = c.read_string();
            if (!s) return fail(s.error());
            return Value(std::string(*s));
        }
        case Kind::Array: {
            if (auto r = c.begin_array(); !r) return fail(r.error());
            Value::Array a;
            for (bool first = true;; first = false) {
                auto more = c.array_next(first);
                if (!more) return fail(more.error());
                if (!*more) break;
                auto v = build_value(c, reject_duplicate_keys);
                if (!v) return v;
                a.push_back(std::move(*v));
            }
            return Value(std::move(a));
        }
        case Kind::Object: {
            if (auto r = c.begin_object(); !r) return fail(r.error());
            Value::Object o;
            for (bool first = true;; first = false) {
                auto key = c.object_next(first);
                if (!key) return fail(key.error());
                if (!*key) break;
                std::string name(**key);
                if (reject_duplicate_keys && o.contains(name)) {
                    return fail(c.locate(Error(ErrorKind::DuplicateField, "duplicate key in object")));
                }
                auto v = build_value(c, reject_duplicate_keys);
                if (!v) return v;
                o.insert_or_assign(std::move(name), std::move(*v));
            }
            return Value(std::move(o));
        }
    }
    return fail(c.expected_value());
}

std::string describe_number(std::string_view text) {
    if (is_integer_text(text)) return "integer `" + std::string(text) + "`";
    return "floating point `" + std::string(text) + "`";
}

}  // namespace velder::json
