#pragma once
// Unicode-aware matching of the credential-reference patterns over UTF-8
// text. The word class and word boundary are ICU's (UTS #18: alphabetic,
// marks, decimal digits, connector punctuation, U+200C/U+200D), which other
// engines' `\w` does not match exactly. Patterns are compiled once per
// process; each thread keeps its own matchers.
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace velder::types::detail {

struct MatchSpan {
    std::size_t begin = 0;  // byte offsets into the searched text
    std::size_t end = 0;
};

struct ReferenceMatch {
    MatchSpan whole;  // "$NAME"
    MatchSpan name;   // "NAME"
};

// The whole text is "$" followed by one or more word characters and nothing
// else ("^\$(\w+)$" with end-only anchors).
bool is_whole_reference(std::string_view text);

// The first match of "\$(\w\w*?)\b".
std::optional<ReferenceMatch> find_reference(std::string_view text);

// Every non-overlapping match of "\$(\w\w*?)\b", left to right.
std::vector<ReferenceMatch> find_all_references(std::string_view text);

}  // namespace velder::types::detail
