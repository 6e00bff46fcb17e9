#include <gtest/gtest.h>

#include <string>

#include "test_records.hpp"

namespace velder::json::test {
namespace {

std::string nested_arrays(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// `levels` open arrays/objects in all, the directive's own object included.
std::string directive_with_data(int levels) {
    return R"({"id":"a","targetWorkload":{"host":"h","port":1},"data":)" + nested_arrays(levels - 1) + "}";
}

TEST(JsonDepth, AtMost127LevelsCountedFromTheRecordsOwnObject) {
    auto ok = from_text<Directive>(directive_with_data(127));
    EXPECT_TRUE(ok) << ok.error().text();
    auto deep = from_text<Directive>(directive_with_data(128));
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().kind(), ErrorKind::Depth);
    EXPECT_EQ(deep.error().text(), "recursion limit exceeded at line 1 column 183");

    // The same limit when reading a buffered value.
    auto tree = parse(directive_with_data(128), {.max_depth = 1000});
    ASSERT_TRUE(tree);
    EXPECT_EQ(from_value<Directive>(*tree).error().kind(), ErrorKind::Depth);
    tree = parse(directive_with_data(127));
    ASSERT_TRUE(tree);
    EXPECT_TRUE(from_value<Directive>(*tree));
}

TEST(JsonDepth, SkippedMembersAreExemptAtAnyDepth) {
    const std::string deep = nested_arrays(100000);
    auto r = from_text<Directive>(R"({"id":"a","unknown":)" + deep + R"(,"targetWorkload":{"host":"h","port":1}})");
    EXPECT_TRUE(r) << r.error().text();
    // An object inside the skipped value must still be well-formed.
    auto bad = from_text<Directive>(R"({"id":"a","unknown":[[{"k" 1}]],"targetWorkload":{"host":"h","port":1}})");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "expected `:` at line 1 column 28");
    // Unbalanced deep input is an error, not a crash.
    EXPECT_EQ(from_text<Directive>(R"({"x":)" + std::string(100000, '[')).error().kind(), ErrorKind::Eof);
}

TEST(JsonDepth, StartingDepthForARecordNestedInABiggerDocument) {
    // A directive standing two levels deep still counts from its own object
    // when read with start_depth 0, and from the outer document otherwise.
    const std::string text = directive_with_data(127);
    EXPECT_TRUE(from_text<Directive>(text, {.start_depth = 0}));
    EXPECT_EQ(from_text<Directive>(text, {.start_depth = 2}).error().kind(), ErrorKind::Depth);
    EXPECT_TRUE(from_text<Directive>(directive_with_data(125), {.start_depth = 2}));
}

TEST(JsonDepth, ParsedValuesObeyTheLimit) {
    EXPECT_TRUE(parse(nested_arrays(127)));
    EXPECT_EQ(parse(nested_arrays(128)).error().kind(), ErrorKind::Depth);
    EXPECT_EQ(parse(std::string(200000, '[')).error().kind(), ErrorKind::Depth);
}

}  // namespace
}  // namespace velder::json::test
