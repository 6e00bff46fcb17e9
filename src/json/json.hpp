#pragma once
// Entry points of the JSON building blocks. See record.hpp and enum.hpp for
// describing types, codec.hpp for field codecs, value.hpp for documents.
//
//   auto d = json::from_text<VelderDirective>(text);           // Result<T>
//   auto e = json::from_value<Header>(value);                  // same rules
//   std::string s = json::to_text(rec);                        // compact, declared order
//   std::string s = json::to_text(rec, json::Style::Sorted);   // every object sorted
//   std::string s = json::to_text(rec, json::Style::Pretty);   // two-space indent
//   std::string s = json::debug_text(rec);                     // Name { a: 1, .. }
//
// Error texts end with " at line L column C" for text input.
#include <string>
#include <string_view>

#include "json/codec.hpp"
#include "json/cursor.hpp"
#include "json/enum.hpp"
#include "json/record.hpp"
#include "json/text_cursor.hpp"
#include "json/value.hpp"
#include "json/value_cursor.hpp"
#include "json/writer.hpp"

namespace velder::json {

// ---- reading ------------------------------------------------------------

// Reads a whole text holding exactly one value (whitespace around it only).
template <class T, class C = Codec<T>>
Result<T> from_text(std::string_view text, ReadOptions options = {}, const C& codec = {}) {
    TextCursor c(text, options);
    T out{};
    if (auto r = read_with(c, codec, out); !r) return fail(std::move(r.error()));
    if (auto r = c.finish(); !r) return fail(std::move(r.error()));
    return out;
}

// Reads a Value with the same rules (no positions in errors).
template <class T, class C = Codec<T>>
Result<T> from_value(const Value& v, ReadOptions options = {}, const C& codec = {}) {
    ValueCursor c(v, options);
    T out{};
    if (auto r = read_with(c, codec, out); !r) return fail(std::move(r.error()));
    return out;
}

// Reads the next value at a cursor (inside a custom codec).
template <class T, class C = Codec<T>>
Result<T> from_cursor(Cursor& c, const C& codec = {}) {
    T out{};
    if (auto r = read_with(c, codec, out); !r) return fail(std::move(r.error()));
    return out;
}

// Reads a captured value as if it were read where it stood.
template <class T, class C = Codec<T>>
Result<T> from_captured(const Captured& cap, const C& codec = {}) {
    if (cap.value) {
        ValueCursor c(cap);
        return from_cursor<T>(c, codec);
    }
    TextCursor c(cap);
    return from_cursor<T>(c, codec);
}

struct ParseOptions {
    int max_depth = kDefaultMaxDepth;
    // Off: a later duplicate key replaces the earlier value. On: a duplicate
    // key fails with "duplicate key in object".
    bool reject_duplicate_keys = false;
};

// Parses a whole text into a Value.
Result<Value> parse(std::string_view text, ParseOptions options = {});

// ---- writing ------------------------------------------------------------

enum class Style {
    Compact,  // no whitespace; records in declared order, maps and Values sorted
    Sorted,   // no whitespace; the keys of every object in ascending byte order
    Pretty,   // two-space indent, declared order
};

template <class T, class C = Codec<T>>
Value to_value(const T& v, const C& codec = {}) {
    ValueBuilder b;
    codec.write(b, v);
    return b.take();
}

template <class T, class C = Codec<T>>
void append_text(std::string& out, const T& v, Style style = Style::Compact, const C& codec = {}) {
    if (style == Style::Sorted) {
        TextWriter w(out);
        w.value(to_value(v, codec));
        return;
    }
    TextWriter w(out, style == Style::Pretty ? Layout::Pretty : Layout::Compact);
    codec.write(w, v);
}

template <class T, class C = Codec<T>>
std::string to_text(const T& v, Style style = Style::Compact, const C& codec = {}) {
    std::string out;
    out.reserve(128);
    append_text(out, v, style, codec);
    return out;
}

// ---- debug form ---------------------------------------------------------

template <class T, class C = Codec<T>>
std::string debug_text(const T& v, const C& codec = {}) {
    std::string out;
    DebugWriter d(out);
    codec.debug(d, v);
    return out;
}

// The multi-line form (four spaces per level, a comma after every item).
template <class T, class C = Codec<T>>
std::string debug_text_multiline(const T& v, const C& codec = {}) {
    std::string out;
    DebugWriter d(out, true);
    codec.debug(d, v);
    return out;
}

}  // namespace velder::json
