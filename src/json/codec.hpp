#pragma once
// Codecs: how one C++ type is read from a Cursor, written to a Writer and
// printed in the debug form. A codec is any object with
//     Result<void> read(Cursor&, T& out) const;
//     void write(Writer&, const T&) const;        // optional
//     void debug(DebugWriter&, const T&) const;   // optional
// Codec<T> is the default codec of T. It exists for std::string, bool,
// integers (by range: "u16", "i64", ...), double, std::optional, std::vector,
// std::map<std::string, V> (a JSON object; a later duplicate key wins),
// Value, records (json_record, record.hpp) and enumerations (json_enum,
// enum.hpp). Specialize Codec<T> for a type of your own, or pass a codec
// object to a record field.
//
// Numbers: integer fields take JSON integers only. A fraction or exponent is
// "invalid type: floating point `443.0`, expected u16"; a value out of range
// is "invalid value: integer `65536`, expected u16".
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "json/cursor.hpp"
#include "json/cursor_util.hpp"
#include "json/debug.hpp"
#include "json/number.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"

namespace velder::json {

// No codec for T: has no members, so the detection concepts below fail.
template <class T>
struct Codec {};

template <class C, class T>
concept ReadCodec = requires(const C& c, Cursor& cur, T& v) {
    { c.read(cur, v) } -> std::same_as<Result<void>>;
};
template <class C, class T>
concept WriteCodec = requires(const C& c, Writer& w, const T& v) { c.write(w, v); };
template <class C, class T>
concept DebugCodec = requires(const C& c, DebugWriter& d, const T& v) { c.debug(d, v); };

// Reads the next value with `codec`; errors leave with a position (text).
template <class T, class C>
Result<void> read_with(Cursor& c, const C& codec, T& out) {
    auto r = codec.read(c, out);
    if (!r) return fail(c.locate(std::move(r.error())));
    return r;
}

template <>
struct Codec<std::string> {
    Result<void> read(Cursor& c, std::string& out) const {
        auto s = c.read_string();
        if (!s) return fail(s.error());
        out.assign(s->data(), s->size());
        return {};
    }
    void write(Writer& w, const std::string& v) const { w.string(v); }
    void debug(DebugWriter& d, const std::string& v) const { d.quoted(v); }
};

template <>
struct Codec<bool> {
    Result<void> read(Cursor& c, bool& out) const {
        auto b = c.read_bool();
        if (!b) return fail(b.error());
        out = *b;
        return {};
    }
    void write(Writer& w, bool v) const { w.boolean(v); }
    void debug(DebugWriter& d, bool v) const { d.boolean(v); }
};

template <class I>
constexpr std::string_view integer_expectation() {
    constexpr bool s = std::is_signed_v<I>;
    switch (sizeof(I)) {
        case 1: return s ? "i8" : "u8";
        case 2: return s ? "i16" : "u16";
        case 4: return s ? "i32" : "u32";
        default: return s ? "i64" : "u64";
    }
}

template <class I>
    requires(std::integral<I> && !std::same_as<I, bool>)
struct Codec<I> {
    Result<void> read(Cursor& c, I& out) const {
        constexpr auto expected = integer_expectation<I>();
        auto k = c.peek();
        if (!k) return fail(k.error());
        if (*k != Kind::Number) return fail(c.invalid_type(expected));
        auto text = c.read_number();
        if (!text) return fail(text.error());
        if (!is_integer_text(*text)) {
            return fail(c.locate(Error::invalid_type(describe_number(*text), expected)));
        }
        bool ok = false;
        if constexpr (std::is_signed_v<I>) {
            auto v = integer_text_to_i64(*text);
            ok = v && *v >= std::numeric_limits<I>::min() && *v <= std::numeric_limits<I>::max();
            if (ok) out = static_cast<I>(*v);
        } else {
            auto v = integer_text_to_u64(*text);
            ok = v && *v <= std::numeric_limits<I>::max();
            if (ok) out = static_cast<I>(*v);
        }
        if (!ok) return fail(c.locate(Error::invalid_value(describe_number(*text), expected)));
        return {};
    }
    void write(Writer& w, I v) const {
        if constexpr (std::is_signed_v<I>) {
            w.number(static_cast<std::int64_t>(v));
        } else {
            w.number(static_cast<std::uint64_t>(v));
        }
    }
    void debug(DebugWriter& d, I v) const {
        if constexpr (std::is_signed_v<I>) {
            d.number(static_cast<std::int64_t>(v));
        } else {
            d.number(static_cast<std::uint64_t>(v));
        }
    }
};

template <>
struct Codec<double> {
    Result<void> read(Cursor& c, double& out) const {
        auto k = c.peek();
        if (!k) return fail(k.error());
        if (*k != Kind::Number) return fail(c.invalid_type("f64"));
        auto text = c.read_number();
        if (!text) return fail(text.error());
        auto v = number_text_to_double(*text);
        if (!v) return fail(c.locate(Error::invalid_value(describe_number(*text), "f64")));
        out = *v;
        return {};
    }
    void write(Writer& w, double v) const { w.number(v); }
    void debug(DebugWriter& d, double v) const { d.number(v); }
};

template <>
struct Codec<Value> {
    Result<void> read(Cursor& c, Value& out) const {
        auto v = c.read_value();
        if (!v) return fail(v.error());
        out = std::move(*v);
        return {};
    }
    void write(Writer& w, const Value& v) const { w.value(v); }
    // Null, Bool(true), Number(1.5), String("x"), Array [..], Object {"k": ..}
    void debug(DebugWriter& d, const Value& v) const;
};

// Null or the inner codec's value. Optional<C> wraps a custom inner codec.
template <class T, class C = Codec<T>>
struct OptionalCodec {
    C inner{};
    Result<void> read(Cursor& c, std::optional<T>& out) const {
        auto k = c.peek();
        if (!k) return fail(k.error());
        if (*k == Kind::Null) {
            out.reset();
            return c.read_null();
        }
        T v{};
        if (auto r = inner.read(c, v); !r) return r;
        out = std::move(v);
        return {};
    }
    void write(Writer& w, const std::optional<T>& v) const
        requires WriteCodec<C, T>
    {
        if (v) {
            inner.write(w, *v);
        } else {
            w.null();
        }
    }
    void debug(DebugWriter& d, const std::optional<T>& v) const
        requires DebugCodec<C, T>
    {
        if (!v) return d.none();
        d.begin_some();
        inner.debug(d, *v);
        d.end_some();
    }
};

template <class T>
struct Codec<std::optional<T>> : OptionalCodec<T> {};

// A JSON array; "invalid type: ..., expected a sequence" otherwise.
template <class T, class C = Codec<T>>
struct ListCodec {
    C inner{};
    Result<void> read(Cursor& c, std::vector<T>& out) const {
        if (auto r = c.begin_array(); !r) return r;
        out.clear();
        for (bool first = true;; first = false) {
            auto more = c.array_next(first);
            if (!more) return fail(more.error());
            if (!*more) return {};
            T v{};
            if (auto r = inner.read(c, v); !r) return r;
            out.push_back(std::move(v));
        }
    }
    void write(Writer& w, const std::vector<T>& v) const
        requires WriteCodec<C, T>
    {
        w.begin_array();
        for (const auto& e : v) inner.write(w, e);
        w.end_array();
    }
    void debug(DebugWriter& d, const std::vector<T>& v) const
        requires DebugCodec<C, T>
    {
        d.begin_list();
        for (const auto& e : v) {
            d.item();
            inner.debug(d, e);
        }
        d.end_list();
    }
};

template <class T>
struct Codec<std::vector<T>> : ListCodec<T> {};

// A JSON object read as a map: any keys, a later duplicate key replaces the
// earlier value. Written and printed in the map's (sorted) order.
template <class T, class Cmp = std::less<>, class C = Codec<T>>
struct MapCodec {
    C inner{};
    Result<void> read(Cursor& c, std::map<std::string, T, Cmp>& out) const {
        if (auto r = c.begin_object(); !r) return r;
        out.clear();
        for (bool first = true;; first = false) {
            auto key = c.object_next(first);
            if (!key) return fail(key.error());
            if (!*key) return {};
            std::string name(**key);
            T v{};
            if (auto r = inner.read(c, v); !r) return r;
            out.insert_or_assign(std::move(name), std::move(v));
        }
    }
    void write(Writer& w, const std::map<std::string, T, Cmp>& m) const
        requires WriteCodec<C, T>
    {
        w.begin_object();
        for (const auto& [k, v] : m) {
            w.key(k);
            inner.write(w, v);
        }
        w.end_object();
    }
    void debug(DebugWriter& d, const std::map<std::string, T, Cmp>& m) const
        requires DebugCodec<C, T>
    {
        d.begin_map();
        for (const auto& [k, v] : m) {
            d.entry();
            d.quoted(k);
            d.entry_value();
            inner.debug(d, v);
        }
        d.end_map();
    }
};

template <class T, class Cmp>
struct Codec<std::map<std::string, T, Cmp>> : MapCodec<T, Cmp> {};

// JSON null reads as T{} (for example a flag where null means false).
template <class T, class C = Codec<T>>
struct NullAsDefault {
    C inner{};
    Result<void> read(Cursor& c, T& out) const {
        auto k = c.peek();
        if (!k) return fail(k.error());
        if (*k == Kind::Null) {
            out = T{};
            return c.read_null();
        }
        return inner.read(c, out);
    }
    void write(Writer& w, const T& v) const
        requires WriteCodec<C, T>
    {
        inner.write(w, v);
    }
    void debug(DebugWriter& d, const T& v) const
        requires DebugCodec<C, T>
    {
        inner.debug(d, v);
    }
};

// Reads a From with its codec, then converts it with `convert`, a callable
// From&& -> tl::expected<To, std::string>; a failed conversion becomes a
// custom error with the conversion's message (and the position, for text).
// Writing and printing use Codec<To> when it has them.
template <class From, class To, class F, class C = Codec<From>>
struct Converted {
    F convert;
    C inner{};
    Result<void> read(Cursor& c, To& out) const {
        From from{};
        if (auto r = inner.read(c, from); !r) return r;
        auto to = convert(std::move(from));
        if (!to) return fail(c.locate(Error::custom(std::move(to.error()))));
        out = std::move(*to);
        return {};
    }
    void write(Writer& w, const To& v) const
        requires WriteCodec<Codec<To>, To>
    {
        Codec<To>{}.write(w, v);
    }
    void debug(DebugWriter& d, const To& v) const
        requires DebugCodec<Codec<To>, To>
    {
        Codec<To>{}.debug(d, v);
    }
};

template <class From, class To, class F>
Converted<From, To, F> converted(F convert) {
    return Converted<From, To, F>{std::move(convert)};
}

}  // namespace velder::json
