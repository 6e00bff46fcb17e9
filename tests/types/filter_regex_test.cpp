// Credential-reference matching: ASCII texts take a path of their own, which
// must find exactly what the Unicode matcher finds.
#include "types/filter_regex.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace velder::types::detail {
namespace {

std::vector<std::pair<std::string, std::string>> spans(std::string_view text,
                                                       const std::vector<ReferenceMatch>& matches) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& m : matches) {
        out.emplace_back(std::string(text.substr(m.whole.begin, m.whole.end - m.whole.begin)),
                         std::string(text.substr(m.name.begin, m.name.end - m.name.begin)));
    }
    return out;
}

TEST(FilterRegex, AsciiTextsMatchAsTheUnicodeMatcherDoes) {
    const char* const texts[] = {
        "Bearer $token",   "$a$b",        "$$x",           "$",     "x$",        "$ x",     "$-a",
        "a$b_c9.d",        "$_ $9 $x-y",  "Basic $u:$p",   "$A1",   "no dollar", "$x\t$y\n", "",
        "pre$NAME/suffix", "$a.$b.$c",    "$\x7f$z",
    };
    for (const std::string text : texts) {
        // A trailing non-ASCII word after a space sends the same text
        // through ICU without changing what precedes it.
        const std::string unicode = text + " \xc3\xa9";
        EXPECT_EQ(spans(text, find_all_references(text)), spans(unicode, find_all_references(unicode))) << text;
        const auto first = find_reference(text);
        const auto first_unicode = find_reference(unicode);
        ASSERT_EQ(first.has_value(), first_unicode.has_value()) << text;
        if (first) EXPECT_EQ(spans(text, {*first}), spans(unicode, {*first_unicode})) << text;
    }
}

TEST(FilterRegex, WholeReference) {
    const std::pair<const char*, bool> cases[] = {
        {"$token", true},   {"$a_1", true},     {"$", false},         {"$a b", false}, {"a$b", false},
        {"$a-b", false},    {"$a\n", false},    {"$\xc3\xa9t\xc3\xa9", true}, {"$a\xc2\xa0", false},
    };
    for (const auto& [text, whole] : cases) EXPECT_EQ(is_whole_reference(text), whole) << text;
}

}  // namespace
}  // namespace velder::types::detail
