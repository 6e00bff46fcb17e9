#pragma once
// A JSON value as the agent holds documents: null, boolean, number, string,
// array, object.
//
// - Objects are maps with one member per key, kept in ascending byte order of
//   the keys; parsing keeps the later of two equal keys. So every object
//   written back lists its keys sorted, whatever the input order. There is no
//   insertion-ordered object: records that are written in declared order go
//   through their Record description, not through a Value.
// - Numbers keep their original text ("1.0", "1e2", "-0", huge integers), so
//   a number passed through is written exactly as received; numeric accessors
//   convert on demand.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velder::json {

enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };

// "null", "boolean", "number", "string", "array", "object".
std::string_view kind_name(Kind k) noexcept;

class Value {
public:
    using Array = std::vector<Value>;
    using Object = std::map<std::string, Value, std::less<>>;

    Value() noexcept = default;
    Value(std::nullptr_t) noexcept {}
    Value(bool b) noexcept : v_(b) {}
    Value(const char* s) : v_(std::string(s)) {}
    Value(std::string s) : v_(std::move(s)) {}
    Value(std::string_view s) : v_(std::string(s)) {}
    Value(Array a) : v_(std::move(a)) {}
    Value(Object o) : v_(std::move(o)) {}
    // Integers and doubles become numbers (a double in its shortest
    // round-trip text; NaN and infinities become null).
    Value(int i) : Value(static_cast<std::int64_t>(i)) {}
    Value(std::int64_t i);
    Value(std::uint64_t u);
    Value(unsigned u) : Value(static_cast<std::uint64_t>(u)) {}
    Value(double d);

    // A number from its JSON text, kept verbatim; none if the text is not a
    // JSON number.
    static std::optional<Value> from_number_text(std::string_view text);

    Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
    bool is_null() const noexcept { return kind() == Kind::Null; }
    bool is_bool() const noexcept { return kind() == Kind::Bool; }
    bool is_number() const noexcept { return kind() == Kind::Number; }
    bool is_string() const noexcept { return kind() == Kind::String; }
    bool is_array() const noexcept { return kind() == Kind::Array; }
    bool is_object() const noexcept { return kind() == Kind::Object; }

    // Accessors; calling one for another kind throws std::bad_variant_access
    // (a programming error). Check the kind first.
    bool as_bool() const { return std::get<bool>(v_); }
    const std::string& as_string() const { return std::get<std::string>(v_); }
    std::string& as_string() { return std::get<std::string>(v_); }
    const Array& as_array() const { return std::get<Array>(v_); }
    Array& as_array() { return std::get<Array>(v_); }
    const Object& as_object() const { return std::get<Object>(v_); }
    Object& as_object() { return std::get<Object>(v_); }

    // The number's original text (throws for non-numbers).
    const std::string& number_text() const { return std::get<NumberText>(v_).text; }
    // Exact integer conversions: none for non-numbers, fractions, exponents
    // and values outside the type. as_double: any number that fits a double.
    std::optional<std::int64_t> as_i64() const noexcept;
    std::optional<std::uint64_t> as_u64() const noexcept;
    std::optional<double> as_double() const noexcept;

    // Object member by key; null pointer when absent or not an object.
    const Value* find(std::string_view key) const noexcept;
    Value* find(std::string_view key) noexcept;

    // Equal kinds and contents; numbers compare by their text.
    bool operator==(const Value& other) const;

private:
    struct NumberText {
        std::string text;
        bool operator==(const NumberText&) const = default;
    };
    std::variant<std::monostate, bool, NumberText, std::string, Array, Object> v_;
};

}  // namespace velder::json
