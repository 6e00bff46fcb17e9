#pragma once
// The record notation of diagnostic texts, in a one-line and a multi-line
// form:
//   one line:   Name { a: 1, b: "x", c: None, d: Some(2), e: [1, 2], f: {"k": 1} }
//               Variant(value), UnitVariant, Name (a record without fields)
//   multi-line: each field, element or entry on its own line, four spaces
//               deeper, each followed by a comma:
//               Name {
//                   a: 1,
//               }
// Texts print in double quotes with \" \\ \n \r \t \0 and \u{..} for other
// control characters; other characters unchanged.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velder::json {

inline constexpr std::string_view kRedacted = "***REDACTED***";

class DebugWriter {
public:
    explicit DebugWriter(std::string& out, bool multiline = false) : out_(out), multiline_(multiline) {}

    bool multiline() const noexcept { return multiline_; }

    // Leaf values.
    void raw(std::string_view text);  // written as given: names, numbers, markers
    void quoted(std::string_view s);
    void boolean(bool b) { raw(b ? "true" : "false"); }
    void number(std::int64_t i) { raw(std::to_string(i)); }
    void number(std::uint64_t u) { raw(std::to_string(u)); }
    void number(double d);

    // Name { field: value, ... } -- call field() before each value.
    void begin_struct(std::string_view name);
    void field(std::string_view name);
    void end_struct();

    // Name(value, ...) -- call item() before each value. Without items just Name.
    void begin_tuple(std::string_view name);
    // [value, ...] -- call item() before each value.
    void begin_list();
    void item();
    void end_tuple();
    void end_list();

    // {key: value, ...} -- call entry() before each key, write the key, then
    // entry_value() before the value.
    void begin_map();
    void entry();
    void entry_value();
    void end_map();

    // Helpers for the common shapes.
    void none() { raw("None"); }
    void begin_some() { begin_tuple("Some"); item(); }
    void end_some() { end_tuple(); }
    // Some(***REDACTED***) or None: whether a secret is there, never what it is.
    void redacted_option(bool present) {
        if (!present) return none();
        begin_some();
        raw(kRedacted);
        end_some();
    }

private:
    enum class Frame : std::uint8_t { Struct, Tuple, List, Map };
    void separator(const char* first_open);
    void close(const char* one_line_close, const char* multi_close);
    void newline();

    std::string& out_;
    bool multiline_;
    struct Open {
        Frame frame;
        std::size_t count;
    };
    std::vector<Open> open_;
};

}  // namespace velder::json
