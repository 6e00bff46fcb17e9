#pragma once
// The pull interface that every field reader is written against. Two sources
// implement it with the same behaviour and the same error kinds:
//   - TextCursor: a tokenizer over JSON text (positions in errors, no tree);
//   - ValueCursor: a walk over a Value already held in memory.
//
// Depth: each cursor counts open arrays/objects from a starting depth and
// fails with "recursion limit exceeded" when opening one would exceed the
// limit (127 by default). skip() is exempt: skipped values are only checked
// for well-formedness, iteratively, at any depth.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "json/error.hpp"
#include "json/value.hpp"

namespace velder::json {

inline constexpr int kDefaultMaxDepth = 127;

struct ReadOptions {
    int start_depth = 0;  // levels already open around the value read
    int max_depth = kDefaultMaxDepth;
};

class Cursor;

// A value set aside to be read later (a tag that follows its content): a
// span of the text being read, or a Value. Reading it later behaves exactly
// as reading it in place would, positions and depth included. A captured
// text span refers to the text of the cursor that captured it.
struct Captured {
    std::string_view document;  // whole text, for positions (text captures)
    std::size_t begin = 0, end = 0;
    const Value* value = nullptr;  // value captures
    int depth = 0;
    int max_depth = kDefaultMaxDepth;
};

class Cursor {
public:
    virtual ~Cursor() = default;

    // Kind of the next value, without consuming it.
    virtual Result<Kind> peek() = 0;

    // Consume the next value as the given kind. For another kind they fail
    // with the invalid-type error ("expected null", "a boolean", "a number",
    // "a string", "a sequence", "a map"); peek() first to word it otherwise.
    virtual Result<void> read_null() = 0;
    virtual Result<bool> read_bool() = 0;
    // The number's text, valid until the next call on this cursor.
    virtual Result<std::string_view> read_number() = 0;
    // The decoded string, valid until the next call on this cursor.
    virtual Result<std::string_view> read_string() = 0;

    // Arrays: begin_array(), then array_next(first) before each element
    // (true: an element follows; false: the array closed).
    virtual Result<void> begin_array() = 0;
    virtual Result<bool> array_next(bool first) = 0;

    // Objects: begin_object(), then object_next(first) before each member
    // gives its decoded key (valid until the next call) or none when the
    // object closed. The member's value follows.
    virtual Result<void> begin_object() = 0;
    virtual Result<std::optional<std::string_view>> object_next(bool first) = 0;

    // Skip the next value (any depth, well-formedness only).
    virtual Result<void> skip() = 0;
    // Set the next value aside for a later read (skips it here).
    virtual Result<Captured> capture() = 0;
    // Read the next value whole into a Value (depth counted, later duplicate
    // keys win).
    virtual Result<Value> read_value() = 0;

    // Fill in the position of an error that has none (text cursors: the last
    // byte consumed). Value cursors leave errors without a position.
    virtual Error locate(Error e) const = 0;
    // Position of the next byte (text) for syntax-like errors.
    virtual Error locate_next(Error e) = 0;

    // Consume the next value and describe it for an "invalid type" or
    // "invalid value" text: "null", "boolean `true`", "integer `5`",
    // "floating point `1.5`", "string" (never its content), "sequence", "map".
    virtual Result<std::string> describe_next() = 0;

    // Convenience: consume the next value, and build the located
    // "invalid type: <described>, expected <expected>" error.
    Error invalid_type(std::string_view expected);
    // Located "expected value" syntax error at the next byte.
    Error expected_value();
};

}  // namespace velder::json
