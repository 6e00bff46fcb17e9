#include "json/canonical_text.hpp"

#include <gtest/gtest.h>

#include <string>

#include "json/json.hpp"

namespace velder::json {
namespace {

std::string nested(int levels) {
    return std::string(static_cast<std::size_t>(levels), '[') + std::string(static_cast<std::size_t>(levels), ']');
}

// Whenever the answer is yes, parsing and writing must give the text back.
TEST(CanonicalCompact, RecognisesExactlyTheWritersOwnForm) {
    struct Case {
        std::string text;
        bool canonical;
    };
    const Case cases[] = {
        {R"({"a":1,"b":[true,false,null],"c":{"":"x"}})", true},
        {R"({"n":[-0,2.50,1E5,1e-7,12345678901234567890123]})", true},
        {"{\"s\":\"\xc3\xa9\xf0\x9f\x98\x80 \\\" \\\\ \\b\\f\\n\\r\\t \\u0000\\u001f\"}", true},
        {"{\"\xc3\xa9\":1,\"z\":2}", false},  // keys out of byte order
        {"{\"z\":1,\"\xc3\xa9\":2}", true},
        {R"({"b":1,"a":2})", false},
        {R"({"a":1,"a":2})", false},  // duplicate: the later one is kept
        {R"({"a":1, "b":2})", false},
        {R"({"a":1} )", false},
        {R"( {"a":1})", false},
        {R"(["\/"])", false},
        {R"(["\u0041"])", false},
        {R"(["\u001F"])", false},
        {R"(["\u000a"])", false},
        {R"(["\u00e9"])", false},
        {R"(["\ud83d\ude00"])", false},
        {R"({"a\"":1})", false},  // escaped keys are not compared
        {nested(127), true},
        {nested(128), false},  // over the parser's depth limit
        {"", false},
        {"{", false},
        {R"({"a":1}x)", false},
        {R"({"a":01})", false},
        {R"({"a":1.})", false},
        {R"({"a":tru})", false},
        {"[\"\xff\"]", false},
        {"[\"\x01\"]", false},
        {R"([1,])", false},
        {R"({"a":1,})", false},
        {R"("plain")", true},
        {"[]", true},
        {"{}", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(is_canonical_compact(c.text), c.canonical);
        if (is_canonical_compact(c.text)) {
            auto v = parse(c.text);
            ASSERT_TRUE(v);
            EXPECT_EQ(to_text(*v), c.text);
        }
    }
    EXPECT_TRUE(is_canonical_compact(nested(3), 3));
    EXPECT_FALSE(is_canonical_compact(nested(4), 3));
}

}  // namespace
}  // namespace velder::json
