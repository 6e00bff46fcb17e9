#include "json/text_cursor.hpp"

#include <cstdint>
#include <vector>

#include "json/cursor_util.hpp"
#include "json/utf8.hpp"

namespace velder::json {

namespace {

constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";

bool is_ws(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

int hex_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

TextCursor::TextCursor(std::string_view text, ReadOptions options)
    : doc_(text),
      p_(text.data()),
      end_(text.data() + text.size()),
      depth_(options.start_depth),
      max_depth_(options.max_depth) {}

TextCursor::TextCursor(const Captured& c)
    : doc_(c.document),
      p_(c.document.data() + c.begin),
      end_(c.document.data() + c.end),
      depth_(c.depth),
      max_depth_(c.max_depth) {}

void TextCursor::skip_ws() noexcept {
    while (p_ != end_ && is_ws(*p_)) ++p_;
}

Position TextCursor::position_after(std::size_t consumed) const noexcept {
    if (consumed > doc_.size()) consumed = doc_.size();
    Position pos;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < consumed; ++i) {
        if (doc_[i] == '\n') {
            ++pos.line;
            line_start = i + 1;
        }
    }
    pos.column = consumed - line_start;
    return pos;
}

Error TextCursor::locate(Error e) const {
    if (!e.position()) e.set_position(position_after(offset()));
    return e;
}

Error TextCursor::locate_next(Error e) {
    if (!e.position()) e.set_position(position_after(offset() + 1));
    return e;
}

Error TextCursor::syntax_here(ErrorKind kind, std::string message) {
    return locate_next(Error(kind, std::move(message)));
}

Result<void> TextCursor::finish() {
    skip_ws();
    if (p_ != end_) return fail(syntax_here(ErrorKind::Trailing, "trailing characters"));
    return {};
}

Result<Kind> TextCursor::peek() {
    skip_ws();
    if (p_ == end_) return fail(syntax_here(ErrorKind::Eof, std::string(kEofValue)));
    switch (*p_) {
        case 'n': return Kind::Null;
        case 't':
        case 'f': return Kind::Bool;
        case '"': return Kind::String;
        case '[': return Kind::Array;
        case '{': return Kind::Object;
        default:
            if (*p_ == '-' || is_digit(*p_)) return Kind::Number;
            return fail(expected_value());
    }
}

Result<void> TextCursor::scan_literal(std::string_view word) {
    for (char c : word) {
        if (p_ == end_) return fail(syntax_here(ErrorKind::Eof, std::string(kEofValue)));
        if (*p_ != c) return fail(syntax_here(ErrorKind::Syntax, "invalid literal"));
        ++p_;
    }
    return {};
}

Result<void> TextCursor::read_null() {
    auto k = peek();
    if (!k) return fail(k.error());
    if (*k != Kind::Null) return fail(invalid_type("null"));
    return scan_literal("null");
}

Result<bool> TextCursor::read_bool() {
    auto k = peek();
    if (!k) return fail(k.error());
    if (*k != Kind::Bool) return fail(invalid_type("a boolean"));
    bool value = *p_ == 't';
    if (auto r = scan_literal(value ? "true" : "false"); !r) return fail(r.error());
    return value;
}

Result<std::string_view> TextCursor::scan_number() {
    const char* start = p_;
    auto invalid = [&] { return fail(syntax_here(ErrorKind::Syntax, "invalid number")); };
    if (p_ != end_ && *p_ == '-') ++p_;
    if (p_ == end_ || !is_digit(*p_)) return invalid();
    if (*p_ == '0') {
        ++p_;
        if (p_ != end_ && is_digit(*p_)) return invalid();
    } else {
        while (p_ != end_ && is_digit(*p_)) ++p_;
    }
    if (p_ != end_ && *p_ == '.') {
        ++p_;
        if (p_ == end_ || !is_digit(*p_)) return invalid();
        while (p_ != end_ && is_digit(*p_)) ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
        ++p_;
        if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
        if (p_ == end_ || !is_digit(*p_)) return invalid();
        while (p_ != end_ && is_digit(*p_)) ++p_;
    }
    return std::string_view(start, static_cast<std::size_t>(p_ - start));
}

Result<std::string_view> TextCursor::read_number() {
    auto k = peek();
    if (!k) return fail(k.error());
    if (*k != Kind::Number) return fail(invalid_type("a number"));
    return scan_number();
}

// At the opening quote. decode=false only validates (skip, capture).
Result<std::string_view> TextCursor::scan_string(bool decode) {
    ++p_;
    const char* start = p_;
    // Fast path: plain ASCII up to the closing quote needs no copy.
    while (p_ != end_) {
        auto c = static_cast<unsigned char>(*p_);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++p_;
    }
    if (p_ != end_ && *p_ == '"') {
        std::string_view s(start, static_cast<std::size_t>(p_ - start));
        ++p_;
        return s;
    }
    if (decode) scratch_.assign(start, p_);
    while (true) {
        if (p_ == end_) return fail(syntax_here(ErrorKind::Eof, std::string(kEofString)));
        auto c = static_cast<unsigned char>(*p_);
        if (c == '"') {
            ++p_;
            return decode ? std::string_view(scratch_) : std::string_view();
        }
        if (c < 0x20) {
            return fail(syntax_here(ErrorKind::Syntax,
                                    "control character (\\u0000-\\u001F) found while parsing a string"));
        }
        if (c >= 0x80) {
            std::size_t n = utf8_sequence_length(std::string_view(p_, static_cast<std::size_t>(end_ - p_)));
            if (n == 0) return fail(syntax_here(ErrorKind::Syntax, "invalid unicode code point"));
            if (decode) scratch_.append(p_, n);
            p_ += n;
            continue;
        }
        if (c != '\\') {
            if (decode) scratch_ += static_cast<char>(c);
            ++p_;
            continue;
        }
        ++p_;
        if (p_ == end_) return fail(syntax_here(ErrorKind::Eof, std::string(kEofString)));
        char e = *p_++;
        char plain = 0;
        switch (e) {
            case '"': plain = '"'; break;
            case '\\': plain = '\\'; break;
            case '/': plain = '/'; break;
            case 'b': plain = '\b'; break;
            case 'f': plain = '\f'; break;
            case 'n': plain = '\n'; break;
            case 'r': plain = '\r'; break;
            case 't': plain = '\t'; break;
            case 'u': break;
            default: --p_; return fail(syntax_here(ErrorKind::Syntax, "invalid escape"));
        }
        if (e != 'u') {
            if (decode) scratch_ += plain;
            continue;
        }
        auto hex4 = [&]() -> Result<std::uint32_t> {
            std::uint32_t v = 0;
            for (int i = 0; i < 4; ++i) {
                if (p_ == end_) return fail(syntax_here(ErrorKind::Eof, std::string(kEofString)));
                int h = hex_value(*p_);
                if (h < 0) return fail(syntax_here(ErrorKind::Syntax, "invalid escape"));
                v = v * 16 + static_cast<std::uint32_t>(h);
                ++p_;
            }
            return v;
        };
        auto cp = hex4();
        if (!cp) return fail(cp.error());
        std::uint32_t code = *cp;
        if (code >= 0xDC00 && code <= 0xDFFF) {
            return fail(locate(Error(ErrorKind::Syntax, "invalid unicode code point")));
        }
        if (code >= 0xD800 && code <= 0xDBFF) {
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') {
                return fail(locate(Error(ErrorKind::Syntax, "invalid unicode code point")));
            }
            p_ += 2;
            auto low = hex4();
            if (!low) return fail(low.error());
            if (*low < 0xDC00 || *low > 0xDFFF) {
                return fail(locate(Error(ErrorKind::Syntax, "invalid unicode code point")));
            }
            code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
        }
        if (decode) append_utf8(scratch_, code);
    }
}

Result<std::string_view> TextCursor::read_string() {
    auto k = peek();
    if (!k) return fail(k.error());
    if (*k != Kind::String) return fail(invalid_type("a string"));
    return scan_string(true);
}

Result<void> TextCursor::begin_array() {
    auto k = peek();
    if (!k) return fail(k.error());
    if (*k != Kind::Array) return fail(invalid_type("a sequence"));
    if (depth_ + 1 > max_depth_) return fail(syntax_here(ErrorKind::Depth, "recursion limit exceeded"));
    ++p_;
    ++depth_;
    return {};
}

Result<void> TextCursor::begin_object() {
    auto k = peek();
    if (!k) return fail(k.error());
    if (*k != Kind::Object) return fail(invalid_type("a map"));
    if (depth_ + 1 > max_depth_) return fail(syntax_here(ErrorKind::Depth, "recursion limit exceeded"));
    ++p_;
    ++depth_;
    return {};
}

// Inside an array, before an element: true when one follows (positioned at
// it), false when the closing bracket was consumed.
Result<bool> TextCursor::step_array(bool first) {
    skip_ws();
    if (p_ == end_) return fail(syntax_here(ErrorKind::Eof, std::string(kEofList)));
    if (*p_ == ']') {
        ++p_;
        return false;
    }
    if (first) return true;
    if (*p_ != ',') return fail(syntax_here(ErrorKind::Syntax, "expected `,` or `]`"));
    ++p_;
    skip_ws();
    if (p_ == end_) return fail(syntax_here(ErrorKind::Eof, std::string(kEofValue)));
    if (*p_ == ']') return fail(syntax_here(ErrorKind::Syntax, "trailing comma"));
    return true;
}

// Inside an object, before a member: true with the key read and the colon
// consumed, false when the closing brace was consumed.
Result<bool> TextCursor::step_object(bool first, bool decode_key, std::string_view* key) {
    skip_ws();
    if (p_ == end_) return fail(syntax_here(ErrorKind::Eof, std::string(kEofObject)));
    if (*p_ == '}') {
        ++p_;
        return false;
    }
    if (!first) {
        if (*p_ != ',') return fail(syntax_here(ErrorKind::Syntax, "expected `,` or `}`"));
        ++p_;
        skip_ws();
        if (p_ == end_) return fail(syntax_here(ErrorKind::Eof, std::string(kEofValue)));
        if (*p_ == '}') return fail(syntax_here(ErrorKind::Syntax, "trailing comma"));
    }
    if (*p_ != '"') return fail(syntax_here(ErrorKind::Syntax, "key must be a string"));
    auto k = scan_string(decode_key);
    if (!k) return fail(k.error());
    if (key) *key = *k;
    skip_ws();
    if (p_ == end_) return fail(syntax_here(ErrorKind::Eof, std::string(kEofObject)));
    if (*p_ != ':') return fail(syntax_here(ErrorKind::Syntax, "expected `:`"));
    ++p_;
    return true;
}

Result<bool> TextCursor::array_next(bool first) {
    auto r = step_array(first);
    if (r && !*r) --depth_;
    return r;
}

Result<std::optional<std::string_view>> TextCursor::object_next(bool first) {
    std::string_view key;
    auto r = step_object(first, true, &key);
    if (!r) return fail(r.error());
    if (!*r) {
        --depth_;
        return std::optional<std::string_view>();
    }
    return std::optional<std::string_view>(key);
}

// Iterative so that any nesting depth is skipped without recursion; one byte
// of bookkeeping per open level.
Result<void> TextCursor::skip() {
    std::vector<char> open;
    while (true) {
        // A value is expected here.
        skip_ws();
        if (p_ == end_) return fail(syntax_here(ErrorKind::Eof, std::string(kEofValue)));
        char c = *p_;
        bool entered = false;
        if (c == '[') {
            ++p_;
            auto more = step_array(true);
            if (!more) return fail(more.error());
            if (*more) {
                open.push_back('[');
                entered = true;
            }
        } else if (c == '{') {
            ++p_;
            auto more = step_object(true, false, nullptr);
            if (!more) return fail(more.error());
            if (*more) {
                open.push_back('{');
                entered = true;
            }
        } else if (c == '"') {
            if (auto r = scan_string(false); !r) return fail(r.error());
        } else if (c == 't') {
            if (auto r = scan_literal("true"); !r) return fail(r.error());
        } else if (c == 'f') {
            if (auto r = scan_literal("false"); !r) return fail(r.error());
        } else if (c == 'n') {
            if (auto r = scan_literal("null"); !r) return fail(r.error());
        } else if (c == '-' || is_digit(c)) {
            if (auto r = scan_number(); !r) return fail(r.error());
        } else {
            return fail(expected_value());
        }
        if (entered) continue;
        // A value ended: close the containers that end here.
        while (!open.empty()) {
            auto more = open.back() == '[' ? step_array(false) : step_object(false, false, nullptr);
            if (!more) return fail(more.error());
            if (*more) break;
            open.pop_back();
        }
        if (open.empty()) return {};
    }
}

Result<Captured> TextCursor::capture() {
    skip_ws();
    std::size_t begin = offset();
    if (auto r = skip(); !r) return fail(r.error());
    return Captured{doc_, begin, offset(), nullptr, depth_, max_depth_};
}

Result<Value> TextCursor::read_value() { return build_value(*this); }

Result<std::string> TextCursor::describe_next() {
    auto k = peek();
    if (!k) return fail(k.error());
    switch (*k) {
        case Kind::Null:
            if (auto r = scan_literal("null"); !r) return fail(r.error());
            return std::string("null");
        case Kind::Bool: {
            auto b = read_bool();
            if (!b) return fail(b.error());
            return std::string(*b ? "boolean `true`" : "boolean `false`");
        }
        case Kind::Number: {
            auto n = scan_number();
            if (!n) return fail(n.error());
            return describe_number(*n);
        }
        case Kind::String:
            if (auto r = scan_string(false); !r) return fail(r.error());
            return std::string("string");
        case Kind::Array: return std::string("sequence");
        case Kind::Object: return std::string("map");
    }
    return std::string("value");
}

}  // namespace velder::json
