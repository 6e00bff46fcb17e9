#include "json/writer.hpp"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "json/number.hpp"
#include "json/utf8.hpp"
#include "json/visible_string.hpp"

namespace velder::json {

namespace {

// True when one of the eight bytes of `w` is not copied as it stands: below
// 0x20, 0x80 and up, '"' or '\\'. (A byte is below n exactly when the high
// bit of (byte - n) & ~byte is set, for n up to 0x80; a false alarm would
// only send the bytes through the byte-by-byte path.)
constexpr bool word_needs_care(std::uint64_t w) noexcept {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
    const std::uint64_t quote = w ^ (kOnes * '"');
    const std::uint64_t backslash = w ^ (kOnes * '\\');
    const std::uint64_t flagged = ((w - kOnes * 0x20) & ~w) | ((quote - kOnes) & ~quote) |
                                  ((backslash - kOnes) & ~backslash) | w;
    return (flagged & kHighs) != 0;
}

// Where the first byte of `s` that is not copied as it stands lies, or the
// length when there is none. Word by word; the last few bytes go in one word
// too (padded with spaces), so that short texts, the common case, take no
// byte-by-byte loop. May stop early on a false alarm, never late.
std::size_t plain_length(std::string_view s) noexcept {
    constexpr std::uint64_t kSpaces = 0x2020202020202020ULL;
    const char* p = s.data();
    const std::size_t n = s.size();
    std::size_t i = 0;
    for (; n - i >= 8; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, p + i, sizeof w);
        if (word_needs_care(w)) return i;
    }
    const std::size_t rest = n - i;
    if (rest == 0) return n;
    std::uint64_t w = kSpaces;
    if (rest >= 4) {
        // Two overlapping four-byte loads cover 4 to 7 bytes.
        std::uint32_t head;
        std::uint32_t tail;
        std::memcpy(&head, p + i, sizeof head);
        std::memcpy(&tail, p + n - 4, sizeof tail);
        w = head | (std::uint64_t{tail} << 32);
    } else {
        // 1 to 3 bytes: the first, the middle and the last (some the same).
        w = (w & ~0xFFFFFFULL) | static_cast<unsigned char>(p[i]) |
            (std::uint64_t{static_cast<unsigned char>(p[i + rest / 2])} << 8) |
            (std::uint64_t{static_cast<unsigned char>(p[n - 1])} << 16);
    }
    return word_needs_care(w) ? i : n;
}

// The literal of a text whose first `i` bytes need no care, from its
// opening quote on. Apart from the plain case so that the plain case, the
// usual one, stays a short leaf.
[[gnu::noinline]] char* write_escaped_json_string(char* out, std::string_view s, std::size_t i) noexcept {
    static constexpr char kHex[] = "0123456789abcdef";
    const auto copy = [&out](const char* from, std::size_t n) {
        if (n != 0) std::memcpy(out, from, n);
        out += n;
    };
    *out++ = '"';
    copy(s.data(), i);
    std::size_t run = i;  // start of the pending unescaped run
    while (i < s.size()) {
        // Most text needs no escape: it is scanned eight bytes at a time.
        if (s.size() - i >= 8) {
            std::uint64_t w;
            std::memcpy(&w, s.data() + i, sizeof w);
            if (!word_needs_care(w)) {
                i += 8;
                continue;
            }
        }
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
            ++i;
            continue;
        }
        if (c >= 0x80) {
            // Whatever the text came from, the document stays UTF-8: an
            // ill-formed part becomes U+FFFD.
            if (const std::size_t n = utf8_sequence_length(s.substr(i)); n != 0) {
                i += n;
                continue;
            }
            copy(s.data() + run, i - run);
            copy(kReplacementCharacter.data(), kReplacementCharacter.size());
            i += utf8_ill_formed_length(s.substr(i));
            run = i;
            continue;
        }
        copy(s.data() + run, i - run);
        run = ++i;
        *out++ = '\\';
        switch (c) {
            case '"': *out++ = '"'; break;
            case '\\': *out++ = '\\'; break;
            case '\b': *out++ = 'b'; break;
            case '\f': *out++ = 'f'; break;
            case '\n': *out++ = 'n'; break;
            case '\r': *out++ = 'r'; break;
            case '\t': *out++ = 't'; break;
            default:
                copy("u00", 3);
                *out++ = kHex[c >> 4];
                *out++ = kHex[c & 0xF];
        }
    }
    copy(s.data() + run, s.size() - run);
    *out++ = '"';
    return out;
}

}  // namespace

namespace {

// True when one of the eight bytes of `w` is DEL (0x7F).
constexpr bool word_has_del(std::uint64_t w) noexcept {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
    const std::uint64_t del = w ^ (kOnes * 0x7F);
    return (((del - kOnes) & ~del) & kHighs) != 0;
}

// Which bytes a copy takes as they stand: those written unescaped, or (for
// the visible form) those of them that are also visible ASCII, DEL not.
enum class Plain : bool { Json, Visible };

template <Plain kind>
constexpr bool word_stops(std::uint64_t w) noexcept {
    if constexpr (kind == Plain::Visible) {
        return word_needs_care(w) || word_has_del(w);
    } else {
        return word_needs_care(w);
    }
}

// One word of a literal's text: copied to `to` when none of its bytes needs
// care; false (nothing said about what was written) otherwise.
template <Plain kind>
bool copy_plain_word(char* to, const char* from) noexcept {
    std::uint64_t w;
    std::memcpy(&w, from, sizeof w);
    if (word_stops<kind>(w)) return false;
    std::memcpy(to, &w, sizeof w);
    return true;
}

#if defined(__SSE2__)
// The same for sixteen bytes: a signed compare below 0x20 also catches 0x80
// and up. Exact: no false alarms.
template <Plain kind>
bool copy_plain_block(char* to, const char* from) noexcept {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
    __m128i care =
        _mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)),
                     _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))));
    if constexpr (kind == Plain::Visible) care = _mm_or_si128(care, _mm_cmpeq_epi8(v, _mm_set1_epi8(0x7F)));
    if (_mm_movemask_epi8(care) != 0) return false;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to), v);
    return true;
}
#endif

// Copies `s` to `to` while none of its bytes needs care, in words that
// overlap at the end rather than byte by byte: the length when all of it
// was copied, or else a place at or before the first byte that needs care
// (what was written from there on is to be written over).
template <Plain kind>
std::size_t copy_plain(char* to, std::string_view s) noexcept {
    const char* p = s.data();
    const std::size_t n = s.size();
    if (n >= 8) {
        std::size_t i = 0;
#if defined(__SSE2__)
        if (n >= 16) {
            for (; i + 16 < n; i += 16) {
                if (!copy_plain_block<kind>(to + i, p + i)) return i;
            }
            return copy_plain_block<kind>(to + n - 16, p + n - 16) ? n : n - 16;
        }
#endif
        for (; i + 8 < n; i += 8) {
            if (!copy_plain_word<kind>(to + i, p + i)) return i;
        }
        return copy_plain_word<kind>(to + n - 8, p + n - 8) ? n : n - 8;
    }
    if (n >= 4) {
        // Two overlapping four-byte halves, checked as one word.
        std::uint32_t head;
        std::uint32_t tail;
        std::memcpy(&head, p, sizeof head);
        std::memcpy(&tail, p + n - 4, sizeof tail);
        if (word_stops<kind>(head | (std::uint64_t{tail} << 32))) return 0;
        std::memcpy(to, &head, sizeof head);
        std::memcpy(to + n - 4, &tail, sizeof tail);
        return n;
    }
    if (n == 0) return 0;
    // 1 to 3 bytes: the first, the middle and the last (some the same),
    // padded with spaces.
    const char first = p[0];
    const char middle = p[n / 2];
    const char last = p[n - 1];
    const std::uint64_t w = 0x2020202020000000ULL | static_cast<unsigned char>(first) |
                            (std::uint64_t{static_cast<unsigned char>(middle)} << 8) |
                            (std::uint64_t{static_cast<unsigned char>(last)} << 16);
    if (word_stops<kind>(w)) return 0;
    to[0] = first;
    to[n / 2] = middle;
    to[n - 1] = last;
    return n;
}

}  // namespace

char* write_json_string(char* out, std::string_view s) noexcept {
    const std::size_t plain = copy_plain<Plain::Json>(out + 1, s);
    if (plain != s.size()) return write_escaped_json_string(out, s, plain);
    out[0] = '"';
    out[plain + 1] = '"';
    return out + plain + 2;
}

char* write_visible_json_string(char* out, std::string_view s) noexcept {
    if (copy_plain<Plain::Visible>(out + 1, s) != s.size()) return nullptr;
    out[0] = '"';
    out[s.size() + 1] = '"';
    return out + s.size() + 2;
}

void append_json_string(std::string& out, std::string_view s) {
    if (plain_length(s) == s.size()) {
        // Nothing to escape: the text between its quotes as it stands.
        out += '"';
        out.append(s.data(), s.size());
        out += '"';
        return;
    }
    const std::size_t at = out.size();
    out.resize(at + json_string_max_size(s.size()));
    const char* end = write_json_string(out.data() + at, s);
    out.resize(static_cast<std::size_t>(end - out.data()));
}

void Writer::number(std::int64_t i) { number_text(std::to_string(i)); }
void Writer::number(std::uint64_t u) { number_text(std::to_string(u)); }
void Writer::number(double d) {
    if (auto s = format_double(d)) {
        number_text(*s);
    } else {
        null();
    }
}

void Writer::value(const Value& v) {
    switch (v.kind()) {
        case Kind::Null: null(); break;
        case Kind::Bool: boolean(v.as_bool()); break;
        case Kind::Number: number_text(v.number_text()); break;
        case Kind::String: string(v.as_string()); break;
        case Kind::Array:
            begin_array();
            for (const auto& e : v.as_array()) value(e);
            end_array();
            break;
        case Kind::Object:
            begin_object();
            for (const auto& [k, e] : v.as_object()) {
                key(k);
                value(e);
            }
            end_object();
            break;
    }
}

void TextWriter::newline_indent(std::size_t level) {
    out_ += '\n';
    out_.append(level * 2, ' ');
}

void TextWriter::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (counts_.empty()) return;
    if (counts_.back()++ > 0) out_ += ',';
    if (layout_ == Layout::Pretty) newline_indent(counts_.size());
}

void TextWriter::open(char c) {
    before_value();
    out_ += c;
    counts_.push_back(0);
}

void TextWriter::close(char c) {
    bool had_items = counts_.back() > 0;
    counts_.pop_back();
    if (layout_ == Layout::Pretty && had_items) newline_indent(counts_.size());
    out_ += c;
}

void TextWriter::null() {
    before_value();
    out_ += "null";
}

void TextWriter::boolean(bool b) {
    before_value();
    out_ += b ? "true" : "false";
}

void TextWriter::number_text(std::string_view text) {
    before_value();
    out_ += text;
}

void TextWriter::string(std::string_view s) {
    before_value();
    append_json_string(out_, s);
}

void TextWriter::begin_array() { open('['); }
void TextWriter::end_array() { close(']'); }
void TextWriter::begin_object() { open('{'); }
void TextWriter::end_object() { close('}'); }

void TextWriter::key(std::string_view k) {
    before_value();
    append_json_string(out_, k);
    out_ += layout_ == Layout::Pretty ? ": " : ":";
    after_key_ = true;
}

Value* ValueBuilder::put(Value v) {
    if (open_.empty()) {
        root_ = std::move(v);
        return &root_;
    }
    Value* top = open_.back();
    if (top->is_array()) {
        top->as_array().push_back(std::move(v));
        return &top->as_array().back();
    }
    auto& slot = top->as_object()[std::move(keys_.back())];
    keys_.pop_back();
    slot = std::move(v);
    return &slot;
}

void ValueBuilder::number_text(std::string_view text) {
    if (auto v = Value::from_number_text(text)) {
        put(std::move(*v));
    } else {
        put(Value());
    }
}

void ValueBuilder::begin_array() { open_.push_back(put(Value(Value::Array{}))); }
void ValueBuilder::end_array() { open_.pop_back(); }
void ValueBuilder::begin_object() { open_.push_back(put(Value(Value::Object{}))); }
void ValueBuilder::end_object() { open_.pop_back(); }
void ValueBuilder::key(std::string_view k) { keys_.emplace_back(k); }

}  // namespace velder::json
