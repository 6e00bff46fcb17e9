#include "json/value_cursor.hpp"

#include "json/cursor_util.hpp"

namespace velder::json {

ValueCursor::ValueCursor(const Value& root, ReadOptions options)
    : pending_(&root), depth_(options.start_depth), max_depth_(options.max_depth) {}

ValueCursor::ValueCursor(const Captured& c) : pending_(c.value), depth_(c.depth), max_depth_(c.max_depth) {}

Result<Kind> ValueCursor::peek() {
    if (!pending_) return fail(Error(ErrorKind::Eof, "EOF while parsing a value"));
    return pending_->kind();
}

Result<void> ValueCursor::read_null() {
    auto k = peek();
    if (!k) return fail(k.error());
    if (*k != Kind::Null) return fail(invalid_type("null"));
    pending_ = nullptr;
    return {};
}

Result<bool> ValueCursor::read_bool() {
    auto k = peek();
    if (!k) return fail(k.error());
    if (*k != Kind::Bool) return fail(invalid_type("a boolean"));
    bool b = pending_->as_bool();
    pending_ = nullptr;
    return b;
}

Result<std::string_view> ValueCursor::read_number() {
    auto k = peek();
    if (!k) return fail(k.error());
    if (*k != Kind::Number) return fail(invalid_type("a number"));
    std::string_view t = pending_->number_text();
    pending_ = nullptr;
    return t;
}

Result<std::string_view> ValueCursor::read_string() {
    auto k = peek();
    if (!k) return fail(k.error());
    if (*k != Kind::String) return fail(invalid_type("a string"));
    std::string_view s = pending_->as_string();
    pending_ = nullptr;
    return s;
}

Result<void> ValueCursor::enter(Kind kind, std::string_view expected) {
    auto k = peek();
    if (!k) return fail(k.error());
    if (*k != kind) return fail(invalid_type(expected));
    if (depth_ + 1 > max_depth_) return fail(Error(ErrorKind::Depth, "recursion limit exceeded"));
    ++depth_;
    Frame f{pending_, 0, {}};
    if (kind == Kind::Object) f.next = pending_->as_object().begin();
    stack_.push_back(f);
    pending_ = nullptr;
    return {};
}

Result<void> ValueCursor::begin_array() { return enter(Kind::Array, "a sequence"); }
Result<void> ValueCursor::begin_object() { return enter(Kind::Object, "a map"); }

Result<bool> ValueCursor::array_next(bool) {
    if (stack_.empty() || !stack_.back().container->is_array()) {
        return fail(Error(ErrorKind::Syntax, "expected `,` or `]`"));
    }
    auto& f = stack_.back();
    const auto& a = f.container->as_array();
    if (f.index < a.size()) {
        pending_ = &a[f.index++];
        return true;
    }
    stack_.pop_back();
    --depth_;
    return false;
}

Result<std::optional<std::string_view>> ValueCursor::object_next(bool) {
    if (stack_.empty() || !stack_.back().container->is_object()) {
        return fail(Error(ErrorKind::Syntax, "expected `,` or `}`"));
    }
    auto& f = stack_.back();
    if (f.next != f.container->as_object().end()) {
        std::string_view key = f.next->first;
        pending_ = &f.next->second;
        ++f.next;
        return std::optional<std::string_view>(key);
    }
    stack_.pop_back();
    --depth_;
    return std::optional<std::string_view>();
}

Result<void> ValueCursor::skip() {
    if (!pending_) return fail(Error(ErrorKind::Eof, "EOF while parsing a value"));
    pending_ = nullptr;
    return {};
}

Result<Captured> ValueCursor::capture() {
    if (!pending_) return fail(Error(ErrorKind::Eof, "EOF while parsing a value"));
    Captured c;
    c.value = pending_;
    c.depth = depth_;
    c.max_depth = max_depth_;
    pending_ = nullptr;
    return c;
}

Result<Value> ValueCursor::read_value() { return build_value(*this); }

Result<std::string> ValueCursor::describe_next() {
    auto k = peek();
    if (!k) return fail(k.error());
    const Value* v = pending_;
    std::string d;
    switch (*k) {
        case Kind::Null: d = "null"; break;
        case Kind::Bool: d = v->as_bool() ? "boolean `true`" : "boolean `false`"; break;
        case Kind::Number: d = describe_number(v->number_text()); break;
        case Kind::String: d = "string"; break;
        case Kind::Array: return std::string("sequence");
        case Kind::Object: return std::string("map");
    }
    pending_ = nullptr;
    return d;
}

}  // namespace velder::json
