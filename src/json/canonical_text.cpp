#include "json/canonical_text.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "json/utf8.hpp"

namespace velder::json {

namespace {

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
bool is_lower_hex(char c) noexcept { return is_digit(c) || (c >= 'a' && c <= 'f'); }
int lower_hex_value(char c) noexcept { return is_digit(c) ? c - '0' : c - 'a' + 10; }

class Scan {
public:
    Scan(std::string_view text, int max_depth)
        : p_(text.data()), end_(text.data() + text.size()), max_depth_(max_depth) {}

    bool document() { return value(0) && p_ == end_; }

private:
    bool value(int depth) {
        if (p_ == end_) return false;
        switch (*p_) {
            case '{': return object(depth + 1);
            case '[': return array(depth + 1);
            case '"': return string(nullptr);
            case 't': return literal("true");
            case 'f': return literal("false");
            case 'n': return literal("null");
            default: return number();
        }
    }

    bool literal(std::string_view word) {
        if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word)
            return false;
        p_ += word.size();
        return true;
    }

    // The grammar the parser accepts; the number's text is kept as it stands.
    bool number() {
        if (p_ != end_ && *p_ == '-') ++p_;
        if (p_ == end_ || !is_digit(*p_)) return false;
        if (*p_ == '0') {
            ++p_;
        } else {
            while (p_ != end_ && is_digit(*p_)) ++p_;
        }
        if (p_ != end_ && *p_ == '.') {
            ++p_;
            if (p_ == end_ || !is_digit(*p_)) return false;
            while (p_ != end_ && is_digit(*p_)) ++p_;
        }
        if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
            ++p_;
            if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
            if (p_ == end_ || !is_digit(*p_)) return false;
            while (p_ != end_ && is_digit(*p_)) ++p_;
        }
        return true;
    }

    // Moves past the bytes a string holds as they stand (0x20 to 0x7F but
    // the quote and the backslash), sixteen at a time while sixteen are
    // left: most of a document is such text. Stops at the first other byte
    // (a signed compare below 0x20 also catches 0x80 and up).
    void skip_plain() noexcept {
#if defined(__SSE2__)
        while (end_ - p_ >= 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_));
            const __m128i stop = _mm_or_si128(
                _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)),
                _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))));
            const int at = _mm_movemask_epi8(stop);
            if (at != 0) {
                p_ += __builtin_ctz(static_cast<unsigned>(at));
                return;
            }
            p_ += 16;
        }
#endif
    }

    // At the opening quote. With `raw_key`, escapes are refused and the
    // bytes between the quotes (then equal to the decoded key) handed out.
    bool string(std::string_view* raw_key) {
        ++p_;
        const char* start = p_;
        while (true) {
            skip_plain();
            if (p_ == end_) return false;
            const auto c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                if (raw_key) *raw_key = std::string_view(start, static_cast<std::size_t>(p_ - start));
                ++p_;
                return true;
            }
            if (c < 0x20) return false;
            if (c >= 0x80) {
                const std::size_t n = utf8_sequence_length(std::string_view(p_, static_cast<std::size_t>(end_ - p_)));
                if (n == 0) return false;
                p_ += n;
                continue;
            }
            if (c != '\\') {
                ++p_;
                continue;
            }
            if (raw_key || end_ - p_ < 2) return false;
            switch (p_[1]) {
                case '"':
                case '\\':
                case 'b':
                case 'f':
                case 'n':
                case 'r':
                case 't': p_ += 2; continue;
                case 'u': break;
                default: return false;  // "\/" is valid but written as "/"
            }
            // The writer uses \u00xx (lower case) only for the control
            // characters without a short escape.
            if (end_ - p_ < 6 || p_[2] != '0' || p_[3] != '0' || !is_lower_hex(p_[4]) || !is_lower_hex(p_[5]))
                return false;
            const int code = lower_hex_value(p_[4]) * 16 + lower_hex_value(p_[5]);
            if (code >= 0x20 || code == '\b' || code == '\f' || code == '\n' || code == '\r' || code == '\t')
                return false;
            p_ += 6;
        }
    }

    bool array(int depth) {
        if (depth > max_depth_) return false;
        ++p_;
        if (p_ != end_ && *p_ == ']') {
            ++p_;
            return true;
        }
        while (true) {
            if (!value(depth)) return false;
            if (p_ == end_) return false;
            if (*p_ == ']') {
                ++p_;
                return true;
            }
            if (*p_ != ',') return false;
            ++p_;
        }
    }

    // `key` after `previous` in byte order: most keys differ from the one
    // before in their first byte, which then decides.
    static bool sorts_after(std::string_view key, std::string_view previous) noexcept {
        if (!key.empty() && !previous.empty() && key[0] != previous[0]) {
            return static_cast<unsigned char>(previous[0]) < static_cast<unsigned char>(key[0]);
        }
        return previous < key;
    }

    // Keys strictly ascending: the parsed map writes them sorted and keeps
    // one member per key.
    bool object(int depth) {
        if (depth > max_depth_) return false;
        ++p_;
        if (p_ != end_ && *p_ == '}') {
            ++p_;
            return true;
        }
        std::string_view previous;
        for (bool first = true;; first = false) {
            std::string_view key;
            if (p_ == end_ || *p_ != '"' || !string(&key)) return false;
            if (!first && !sorts_after(key, previous)) return false;
            previous = key;
            if (p_ == end_ || *p_ != ':') return false;
            ++p_;
            if (!value(depth)) return false;
            if (p_ == end_) return false;
            if (*p_ == '}') {
                ++p_;
                return true;
            }
            if (*p_ != ',') return false;
            ++p_;
        }
    }

    const char* p_;
    const char* end_;
    int max_depth_;
};

}  // namespace

bool is_canonical_compact(std::string_view text, int max_depth) noexcept {
    return Scan(text, max_depth).document();
}

}  // namespace velder::json
