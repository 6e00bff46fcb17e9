#pragma once
// Push interface for writing JSON, with two targets:
//   - TextWriter: compact text (no whitespace) or pretty text (two-space
//     indent, "key": value, one member or element per line, empty
//     containers as [] and {}, no final line break);
//   - ValueBuilder: builds a Value (sorted object keys; later key wins).
// Strings are escaped as: \" \\ \b \f \n \r \t, other bytes below 0x20 as
// \u00xx (lower-case hex); "/", DEL and well-formed UTF-8 are written
// unchanged. Every text written is valid UTF-8: strings and keys that are
// not (a host fact, a peer's bytes) have each ill-formed part replaced by
// U+FFFD, so that no reader that checks UTF-8 refuses the document.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"

namespace velder::json {

// Appends `s` as a JSON string literal (with its quotes).
void append_json_string(std::string& out, std::string_view s);

// The most bytes the literal of `n` bytes of text takes: every byte as
// \u00xx (an ill-formed UTF-8 byte's U+FFFD takes three), and the quotes.
constexpr std::size_t json_string_max_size(std::size_t n) noexcept { return 6 * n + 2; }
// The same literal written at `out`, which has room for
// json_string_max_size(s.size()) bytes; gives the end of what was written.
char* write_json_string(char* out, std::string_view s) noexcept;

class Writer {
public:
    virtual ~Writer() = default;
    virtual void null() = 0;
    virtual void boolean(bool b) = 0;
    // A valid JSON number text, written verbatim.
    virtual void number_text(std::string_view text) = 0;
    virtual void string(std::string_view s) = 0;
    virtual void begin_array() = 0;
    virtual void end_array() = 0;
    virtual void begin_object() = 0;
    // The member's value must follow.
    virtual void key(std::string_view k) = 0;
    virtual void end_object() = 0;

    void number(std::int64_t i);
    void number(std::uint64_t u);
    // Shortest round-trip text; NaN and infinities are written as null.
    void number(double d);
    void value(const Value& v);
};

enum class Layout { Compact, Pretty };

class TextWriter final : public Writer {
public:
    explicit TextWriter(std::string& out, Layout layout = Layout::Compact) : out_(out), layout_(layout) {}
    void null() override;
    void boolean(bool b) override;
    void number_text(std::string_view text) override;
    void string(std::string_view s) override;
    void begin_array() override;
    void end_array() override;
    void begin_object() override;
    void key(std::string_view k) override;
    void end_object() override;

private:
    void before_value();
    void open(char c);
    void close(char c);
    void newline_indent(std::size_t level);

    std::string& out_;
    Layout layout_;
    std::vector<std::size_t> counts_;  // items written per open container
    bool after_key_ = false;
};

class ValueBuilder final : public Writer {
public:
    void null() override { put(Value()); }
    void boolean(bool b) override { put(Value(b)); }
    void number_text(std::string_view text) override;
    void string(std::string_view s) override { put(Value(s)); }
    void begin_array() override;
    void end_array() override;
    void begin_object() override;
    void key(std::string_view k) override;
    void end_object() override;

    // The value written; null if nothing was.
    Value take() { return std::move(root_); }

private:
    Value* put(Value v);
    Value root_;
    std::vector<Value*> open_;
    std::vector<std::string> keys_;
};

}  // namespace velder::json
