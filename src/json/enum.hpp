#pragma once
// Enumerations read and written by name.
//
//   const json::Enum<EventSeverity>& json_enum(const EventSeverity*) {  // found by ADL
//       static const auto e = json::Enum<EventSeverity>("EventSeverity")
//           .variant(EventSeverity::Info, "Info", "Info", {"info"})
//           .variant(EventSeverity::Warning, "Warning", "Warning", {"warning"});
//       return e;
//   }
//
// Reading: a JSON string equal (exactly, with case) to an accepted name, or
// an object whose single member is such a name with the value null. Another
// name: "unknown variant, expected one of `Info`, `info`, ..." (all accepted
// names in declared order; the name found is not quoted). Any other JSON
// value: "invalid type: ..., expected <expecting>" when an expectation text
// is set, else the plain "expected value".
// Writing: the first JSON name of the variant. Debug form: the debug name.
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/codec.hpp"

namespace velder::json {

template <class E>
class Enum {
public:
    explicit Enum(std::string_view type_name) : name_(type_name) {}

    Enum& variant(E value, std::string_view json_name, std::string_view debug_name,
                  std::initializer_list<std::string_view> aliases = {}) {
        variants_.push_back({value, std::string(json_name), std::string(debug_name)});
        accepted_.push_back({std::string(json_name), value});
        for (auto a : aliases) accepted_.push_back({std::string(a), value});
        return *this;
    }
    Enum& expecting(std::string text) {
        expecting_ = std::move(text);
        return *this;
    }

    const std::string& name() const noexcept { return name_; }
    std::optional<E> from_name(std::string_view s) const noexcept {
        for (const auto& a : accepted_) {
            if (a.name == s) return a.value;
        }
        return std::nullopt;
    }
    std::string_view json_name(E v) const noexcept { return find(v).json; }
    std::string_view debug_name(E v) const noexcept { return find(v).debug; }
    // Every accepted name, in declared order (aliases after their variant).
    std::vector<std::string_view> accepted() const {
        std::vector<std::string_view> v;
        for (const auto& a : accepted_) v.emplace_back(a.name);
        return v;
    }

    Result<void> read(Cursor& c, E& out) const;
    void write(Writer& w, E v) const { w.string(json_name(v)); }
    void debug(DebugWriter& d, E v) const { d.raw(debug_name(v)); }

private:
    struct Variant {
        E value;
        std::string json;
        std::string debug;
    };
    struct Accepted {
        std::string name;
        E value;
    };
    const Variant& find(E v) const noexcept {
        for (const auto& x : variants_) {
            if (x.value == v) return x;
        }
        return variants_.front();
    }

    std::string name_;
    std::string expecting_;
    std::vector<Variant> variants_;
    std::vector<Accepted> accepted_;
};

// Externally tagged payload enumerations, {"name": payload}: begin_tagged
// opens the object and returns the index of its single key among `names`
// (an unknown key is an unknown variant; an empty object "expected value");
// the caller then reads the payload and calls end_tagged, which requires
// the object to close ("expected `}`" at a second member). Any value other
// than an object fails with invalid type against `expecting`.
Result<std::size_t> begin_tagged(Cursor& c, std::span<const std::string_view> names, std::string_view expecting);
Result<void> end_tagged(Cursor& c);

template <class E>
concept HasEnum = requires(const E* p) {
    { json_enum(p) } -> std::same_as<const Enum<E>&>;
};

template <class E>
    requires HasEnum<E>
struct Codec<E> {
    Result<void> read(Cursor& c, E& out) const { return json_enum(static_cast<const E*>(nullptr)).read(c, out); }
    void write(Writer& w, E v) const { json_enum(static_cast<const E*>(nullptr)).write(w, v); }
    void debug(DebugWriter& d, E v) const { json_enum(static_cast<const E*>(nullptr)).debug(d, v); }
};

template <class E>
Result<void> Enum<E>::read(Cursor& c, E& out) const {
    auto k = c.peek();
    if (!k) return fail(k.error());
    if (*k == Kind::String) {
        auto s = c.read_string();
        if (!s) return fail(s.error());
        auto v = from_name(*s);
        if (!v) return fail(c.locate(Error::unknown_variant(accepted())));
        out = *v;
        return {};
    }
    if (*k == Kind::Object) {
        if (auto r = c.begin_object(); !r) return r;
        auto key = c.object_next(true);
        if (!key) return fail(key.error());
        if (!*key) return fail(c.locate(Error(ErrorKind::Syntax, "expected value")));
        auto v = from_name(**key);
        if (!v) return fail(c.locate(Error::unknown_variant(accepted())));
        auto n = c.peek();
        if (!n) return fail(n.error());
        if (*n != Kind::Null) return fail(c.invalid_type("unit variant"));
        if (auto r = c.read_null(); !r) return r;
        if (auto r = end_tagged(c); !r) return r;
        out = *v;
        return {};
    }
    if (expecting_.empty()) return fail(c.expected_value());
    return fail(c.invalid_type(expecting_));
}

}  // namespace velder::json
