#include "json/value.hpp"

#include "json/number.hpp"

namespace velder::json {

std::string_view kind_name(Kind k) noexcept {
    switch (k) {
        case Kind::Null: return "null";
        case Kind::Bool: return "boolean";
        case Kind::Number: return "number";
        case Kind::String: return "string";
        case Kind::Array: return "array";
        case Kind::Object: return "object";
    }
    return "value";
}

Value::Value(std::int64_t i) : v_(NumberText{std::to_string(i)}) {}
Value::Value(std::uint64_t u) : v_(NumberText{std::to_string(u)}) {}
Value::Value(double d) {
    if (auto s = format_double(d)) v_ = NumberText{std::move(*s)};
}

std::optional<Value> Value::from_number_text(std::string_view text) {
    if (!is_number_text(text)) return std::nullopt;
    Value v;
    v.v_ = NumberText{std::string(text)};
    return v;
}

std::optional<std::int64_t> Value::as_i64() const noexcept {
    if (!is_number()) return std::nullopt;
    return integer_text_to_i64(std::get<NumberText>(v_).text);
}

std::optional<std::uint64_t> Value::as_u64() const noexcept {
    if (!is_number()) return std::nullopt;
    return integer_text_to_u64(std::get<NumberText>(v_).text);
}

std::optional<double> Value::as_double() const noexcept {
    if (!is_number()) return std::nullopt;
    return number_text_to_double(std::get<NumberText>(v_).text);
}

const Value* Value::find(std::string_view key) const noexcept {
    if (!is_object()) return nullptr;
    const auto& o = std::get<Object>(v_);
    auto it = o.find(key);
    return it == o.end() ? nullptr : &it->second;
}

Value* Value::find(std::string_view key) noexcept {
    if (!is_object()) return nullptr;
    auto& o = std::get<Object>(v_);
    auto it = o.find(key);
    return it == o.end() ? nullptr : &it->second;
}

bool Value::operator==(const Value& other) const { return v_ == other.v_; }

}  // namespace velder::json
