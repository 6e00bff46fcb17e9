#include "types/filter_regex.hpp"

#include <memory>
#include <stdexcept>

#include <unicode/regex.h>
#include <unicode/utext.h>

namespace velder::types::detail {
namespace {

std::unique_ptr<icu::RegexPattern> compile(const char* pattern) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError parse_error{};
    std::unique_ptr<icu::RegexPattern> p(
        icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(pattern), 0, parse_error, status));
    if (U_FAILURE(status) || !p) throw std::logic_error(std::string("cannot compile pattern ") + pattern);
    return p;
}

// Shared, read-only after the first use (ICU patterns may be used from many
// threads; matchers may not).
const icu::RegexPattern& whole_reference_pattern() {
    static const std::unique_ptr<icu::RegexPattern> p = compile(R"(\$\w+)");
    return *p;
}

const icu::RegexPattern& reference_pattern() {
    static const std::unique_ptr<icu::RegexPattern> p = compile(R"(\$(\w\w*?)\b)");
    return *p;
}

// A matcher of this thread reset onto a UTF-8 text; indices are byte offsets.
class Utf8Match {
public:
    Utf8Match(icu::RegexMatcher& matcher, std::string_view text) : matcher_(matcher) {
        UErrorCode status = U_ZERO_ERROR;
        utext_openUTF8(&text_, text.data(), static_cast<int64_t>(text.size()), &status);
        if (U_FAILURE(status)) throw std::runtime_error("cannot open UTF-8 text for matching");
        matcher_.reset(&text_);
    }
    ~Utf8Match() {
        // The matcher keeps a shallow clone of the text; point it at nothing
        // before the caller's buffer may go away.
        static const icu::UnicodeString empty;
        matcher_.reset(empty);
        utext_close(&text_);
    }
    Utf8Match(const Utf8Match&) = delete;
    Utf8Match& operator=(const Utf8Match&) = delete;

    icu::RegexMatcher& matcher() { return matcher_; }

private:
    icu::RegexMatcher& matcher_;
    UText text_ = UTEXT_INITIALIZER;
};

icu::RegexMatcher& thread_matcher(const icu::RegexPattern& pattern, std::unique_ptr<icu::RegexMatcher>& slot) {
    if (!slot) {
        UErrorCode status = U_ZERO_ERROR;
        slot.reset(pattern.matcher(status));
        if (U_FAILURE(status) || !slot) throw std::runtime_error("cannot create a regex matcher");
    }
    return *slot;
}

[[gnu::noinline]] icu::RegexMatcher& whole_reference_matcher() {
    thread_local std::unique_ptr<icu::RegexMatcher> m;
    return thread_matcher(whole_reference_pattern(), m);
}

[[gnu::noinline]] icu::RegexMatcher& reference_matcher() {
    thread_local std::unique_ptr<icu::RegexMatcher> m;
    return thread_matcher(reference_pattern(), m);
}

// Texts of ASCII bytes alone (the usual header and query values) are
// matched without ICU: there the word class is exactly [A-Za-z0-9_], and the
// lazy name still runs to the word's end, where the boundary is.
bool is_ascii(std::string_view text) noexcept {
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

bool is_ascii_word(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The first reference at or after `from` in an ASCII text.
std::optional<ReferenceMatch> next_ascii_reference(std::string_view text, std::size_t from) {
    for (std::size_t at = text.find('$', from); at != std::string_view::npos; at = text.find('$', at + 1)) {
        std::size_t end = at + 1;
        while (end < text.size() && is_ascii_word(text[end])) ++end;
        if (end > at + 1) return ReferenceMatch{{at, end}, {at + 1, end}};
    }
    return std::nullopt;
}

ReferenceMatch current(icu::RegexMatcher& m) {
    UErrorCode status = U_ZERO_ERROR;
    ReferenceMatch r;
    r.whole.begin = static_cast<std::size_t>(m.start64(status));
    r.whole.end = static_cast<std::size_t>(m.end64(status));
    r.name.begin = static_cast<std::size_t>(m.start64(1, status));
    r.name.end = static_cast<std::size_t>(m.end64(1, status));
    return r;
}

}  // namespace

bool is_whole_reference(std::string_view text) {
    if (text.size() < 2 || text.front() != '$') return false;
    if (is_ascii(text)) {
        for (char c : text.substr(1)) {
            if (!is_ascii_word(c)) return false;
        }
        return true;
    }
    Utf8Match match(whole_reference_matcher(), text);
    UErrorCode status = U_ZERO_ERROR;
    const bool whole = match.matcher().matches(status);
    return U_SUCCESS(status) && whole;
}

std::optional<ReferenceMatch> find_reference(std::string_view text) {
    if (text.find('$') == std::string_view::npos) return std::nullopt;
    if (is_ascii(text)) return next_ascii_reference(text, 0);
    Utf8Match match(reference_matcher(), text);
    if (!match.matcher().find()) return std::nullopt;
    return current(match.matcher());
}

std::vector<ReferenceMatch> find_all_references(std::string_view text) {
    std::vector<ReferenceMatch> out;
    if (text.find('$') == std::string_view::npos) return out;
    if (is_ascii(text)) {
        for (auto m = next_ascii_reference(text, 0); m; m = next_ascii_reference(text, m->whole.end)) out.push_back(*m);
        return out;
    }
    Utf8Match match(reference_matcher(), text);
    while (match.matcher().find()) out.push_back(current(match.matcher()));
    return out;
}

}  // namespace velder::types::detail
