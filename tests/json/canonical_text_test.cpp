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

// Plain text is skipped several bytes at a time: a byte or escape that
// decides the answer is found wherever it falls in a long string, as a
// value and as a key.
TEST(CanonicalCompact, DecidingBytesAreFoundAtEveryOffsetOfALongString) {
    struct Case {
        std::string piece;
        bool in_value;  // the answer with the piece in a value (in a key: only plain pieces pass)
        bool plain;
    };
    const Case cases[] = {
        {"~", true, true},      {"\x7f", true, true},     {"\xc3\xa9", true, true}, {"\xf0\x9f\x98\x80", true, true},
        {"\\n", true, false},   {"\\u0001", true, false}, {"\x01", false, false},   {"\x1f", false, false},
        {"\xff", false, false}, {"\xc3", false, false},   {"\\/", false, false},    {"\\u0041", false, false},
        {"\\", false, false},   {"\"", false, false},
    };
    // No letter that makes an escape of a backslash before it.
    const std::string letters = "acdeghijklmopqsvwxyz0123456789ACDEGHIJKL";
    for (const auto& c : cases) {
        for (std::size_t n = 0; n <= letters.size(); ++n) {
            for (std::size_t at = 0; at <= n; ++at) {
                const std::string s = letters.substr(0, at) + c.piece + letters.substr(at, n - at);
                SCOPED_TRACE(s);
                EXPECT_EQ(is_canonical_compact("[\"" + s + "\"]"), c.in_value);
                EXPECT_EQ(is_canonical_compact("{\"" + s + "\":1}"), c.plain);
                EXPECT_EQ(is_canonical_compact("{\"a\":\"" + s + "\",\"b\":2}"), c.in_value);
            }
        }
    }
}

}  // namespace
}  // namespace velder::json
