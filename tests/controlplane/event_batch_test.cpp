#include "controlplane/event_batch.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velder::controlplane {
namespace {

TEST(EventBatch, CountsOnlyTheTextsThatParseAndKeepsTheirOrder) {
    EventBatch b = build_event_batch({R"({"b":1,"a":{"y":2.50,"x":"\u00e9\t"}})", "not json", R"({"z":null})"});
    EXPECT_EQ(b.body, "{\"count\":2,\"events\":[{\"a\":{\"x\":\"\xc3\xa9\\t\",\"y\":2.50},\"b\":1},{\"z\":null}]}");
    EXPECT_EQ(b.count, 2u);
    ASSERT_EQ(b.parse_errors.size(), 1u);
    EXPECT_EQ(parse_errors_debug_text(b.parse_errors), R"([Error("invalid literal", line: 1, column: 2)])");
}

TEST(EventBatch, AnEmptyOrAllBadListStillGivesABody) {
    EXPECT_EQ(build_event_batch({}).body, R"({"count":0,"events":[]})");
    EventBatch b = build_event_batch({"", "{\"a\":"});
    EXPECT_EQ(b.body, R"({"count":0,"events":[]})");
    EXPECT_EQ(b.parse_errors.size(), 2u);
    EXPECT_EQ(parse_errors_debug_text({}), "[]");
}

}  // namespace
}  // namespace velder::controlplane
