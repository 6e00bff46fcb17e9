#include <gtest/gtest.h>

#include <string>

#include "json/json.hpp"
#include "json/number.hpp"

namespace velder::json {
namespace {

TEST(JsonValue, ObjectsKeepSortedKeysAndTheLaterDuplicate) {
    auto v = parse(R"({"b":1,"ZETA":2,"alpha":3,"Zeta":4,"b":5})");
    ASSERT_TRUE(v) << v.error().text();
    EXPECT_EQ(to_text(*v), R"({"ZETA":2,"Zeta":4,"alpha":3,"b":5})");
    // Byte order, not locale: 0xC3 (non-ASCII) sorts after ASCII letters.
    EXPECT_EQ(to_text(*parse(R"({"\u00e9":1,"z":2})")), "{\"z\":2,\"\xC3\xA9\":1}");
}

TEST(JsonValue, DuplicateKeysCanBeRejected) {
    auto r = parse(R"({"a":{"k":1,"k":2}})", {.reject_duplicate_keys = true});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::DuplicateField);
    EXPECT_EQ(r.error().text(), "duplicate key in object at line 1 column 16");
}

TEST(JsonValue, NumbersKeepTheirOriginalText) {
    auto v = parse(R"([1.0,1e2,-0,3600,12345678901234567890123,2.50,1E-7])");
    ASSERT_TRUE(v);
    EXPECT_EQ(to_text(*v), R"([1.0,1e2,-0,3600,12345678901234567890123,2.50,1E-7])");
    const auto& a = v->as_array();
    EXPECT_EQ(a[3].as_u64(), 3600u);
    EXPECT_EQ(a[3].as_i64(), 3600);
    EXPECT_FALSE(a[0].as_i64());  // a fraction is not an integer, even 1.0
    EXPECT_EQ(a[0].as_double(), 1.0);
    EXPECT_FALSE(a[4].as_u64());  // out of range
    EXPECT_EQ(a[2].as_i64(), 0);
    EXPECT_FALSE(parse("[-1]")->as_array()[0].as_u64());
}

TEST(JsonValue, NumbersBuiltFromValuesUseTheShortestRoundTripText) {
    struct Case {
        double d;
        const char* text;
    } cases[] = {{1.0, "1.0"}, {2.5, "2.5"}, {0.1, "0.1"}, {3600.0, "3600.0"}, {-0.5, "-0.5"},
                 {1e21, "1e21"}, {1e-7, "1e-7"}, {123456.789, "123456.789"}};
    for (const auto& c : cases) EXPECT_EQ(to_text(Value(c.d)), c.text) << c.d;
    EXPECT_EQ(to_text(Value(std::numeric_limits<double>::infinity())), "null");
    EXPECT_EQ(to_text(Value(std::int64_t{-42})), "-42");
    EXPECT_EQ(to_text(Value(std::uint64_t{18446744073709551615u})), "18446744073709551615");
    EXPECT_FALSE(Value::from_number_text("01"));
    EXPECT_FALSE(Value::from_number_text("1."));
    EXPECT_EQ(to_text(*Value::from_number_text("-1.5e+3")), "-1.5e+3");
}

TEST(JsonValue, StringsAreDecoded) {
    auto v = parse(R"(["a\"b\\c\/d\b\f\n\r\t","\u0041\u00e9\u20ac\ud83d\ude00","plain"])");
    ASSERT_TRUE(v) << v.error().text();
    const auto& a = v->as_array();
    EXPECT_EQ(a[0].as_string(), "a\"b\\c/d\b\f\n\r\t");
    EXPECT_EQ(a[1].as_string(), "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
    EXPECT_EQ(a[2].as_string(), "plain");
    EXPECT_EQ(parse("\"\xC3\xA9\"")->as_string(), "\xC3\xA9");
}

TEST(JsonValue, MalformedInputIsRejectedWithPosition) {
    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {"[1,]", "trailing comma at line 1 column 4"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"{1:1}", "key must be a string at line 1 column 2"},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        {"[01]", "invalid number at line 1 column 3"},
        {"[1.]", "invalid number at line 1 column 4"},
        {"[-]", "invalid number at line 1 column 3"},
        {"[tru]", "invalid literal at line 1 column 5"},
        {"[\"a\\x\"]", "invalid escape at line 1 column 5"},
        {"[\"\\ud800\"]", "invalid unicode code point at line 1 column 8"},
        {"[\"\\udc00\"]", "invalid unicode code point at line 1 column 8"},
        {"[\"a\tb\"]", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 4"},
        {"[\"\xC3\"]", "invalid unicode code point at line 1 column 3"},
        {"[\"\xED\xA0\x80\"]", "invalid unicode code point at line 1 column 3"},
        {"[\"abc", "EOF while parsing a string at line 1 column 5"},
        {"[1", "EOF while parsing a list at line 1 column 2"},
        {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {"[1]\n\n x", "trailing characters at line 3 column 2"},
        {"'a'", "expected value at line 1 column 1"},
    };
    for (const auto& c : cases) {
        auto r = parse(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().text(), c.error) << c.text;
    }
}

TEST(JsonValue, BuiltValuesCompareByContent) {
    Value::Object o;
    o["b"] = Value(Value::Array{Value(1), Value("x"), Value(nullptr), Value(true)});
    o["a"] = Value(2.5);
    Value built(std::move(o));
    EXPECT_EQ(built, *parse(R"({"a":2.5,"b":[1,"x",null,true]})"));
    EXPECT_NE(built, *parse(R"({"a":2.50,"b":[1,"x",null,true]})"));  // numbers compare by text
    EXPECT_EQ(built.find("a")->as_double(), 2.5);
    EXPECT_EQ(built.find("zz"), nullptr);
}

}  // namespace
}  // namespace velder::json
