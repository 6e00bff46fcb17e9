#include <gtest/gtest.h>

#include <string>

#include "json/json.hpp"
#include "types/filter_inject_http.hpp"

namespace velder::types {
namespace {

using Spec = VelderDirectiveFiltersInjectHTTP;

const char* const kFull = R"({
  "headers": [{"action": "replace", "Authorization": "Bearer $CREDENTIAL"}],
  "queryParameters": [{"action": "delete", "page": ""}],
  "contentType": "application/json",
  "body": [{"path": "data.user", "value": "$USER", "action": "replace"},
           {"path": "data.debug", "action": "delete"}],
  "match": {"type": "regex", "value": "/a", "type": "path"},
  "signature": {"aws": {"version": "4", "serviceName": "s3", "region": "eu-west-1",
                        "accessKeyId": "$AK", "secretAccessKey": "$SK", "sessionToken": "$ST"}},
  "Headers": [1, 2, 3]
})";

TEST(InjectHttpSpec, ReadsEveryMemberAndTheSameFromABufferedValue) {
    auto s = json::from_text<Spec>(kFull);
    ASSERT_TRUE(s) << s.error().text();
    ASSERT_EQ(s->header_filters.size(), 1u);
    EXPECT_EQ(s->header_filters[0].field_name, "Authorization");
    ASSERT_EQ(s->query_param_filters.size(), 1u);
    EXPECT_EQ(s->query_param_filters[0].action, InjectAction::Delete);
    EXPECT_EQ(s->content_type, "application/json");
    ASSERT_EQ(s->body_filters.size(), 2u);
    EXPECT_EQ(s->body_filters[1], (BodyFilter{std::nullopt, InjectAction::Delete, "data.debug"}));
    EXPECT_EQ(s->match_filter, (MatchFilter{{"type", "path"}, {"value", "/a"}})) << "later member wins in the map";
    ASSERT_TRUE(s->signature);

    auto tree = json::parse(kFull);
    ASSERT_TRUE(tree);
    auto from_value = json::from_value<Spec>(*tree);
    ASSERT_TRUE(from_value) << from_value.error().text();
    EXPECT_EQ(*from_value, *s);

    // Written back in declared order, it reads to the same record.
    auto again = json::from_text<Spec>(json::to_text(*s));
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(*again, *s);
}

TEST(InjectHttpSpec, DefaultsNullsAndArrayForm) {
    auto empty = json::from_text<Spec>("{}");
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, Spec{});
    auto nulls = json::from_text<Spec>(R"({"contentType":null,"signature":null})");
    ASSERT_TRUE(nulls);
    EXPECT_EQ(*nulls, Spec{});
    auto arr = json::from_text<Spec>(R"([[],[],null,[],{},null])");
    ASSERT_TRUE(arr) << arr.error().text();
    EXPECT_EQ(*arr, Spec{});
}

TEST(InjectHttpSpec, Rejections) {
    struct Case {
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {R"({"headers":null})", "invalid type: null, expected a sequence at line 1 column 15"},
        {R"({"match":null})", "invalid type: null, expected a map at line 1 column 13"},
        {R"({"match":{"type":1}})", "invalid type: integer `1`, expected a string at line 1 column 18"},
        {R"({"body":{}})", "invalid type: map, expected a sequence at line 1 column 9"},
        {R"({"match":{},"match":{}})", "duplicate field `match` at line 1 column 20"},
        {R"({"headers":[{"action":"Replace","X":"1"}]})", "Invalid inject action: 'Replace' at line 1 column 40"},
        {R"({"headers":["x"]})", "invalid type: string, expected a map at line 1 column 15"},
        {R"([[],[],null,[],{}])", "invalid length 5, expected struct VelderDirectiveFiltersInjectHTTP with 6 elements at line 1 column 18"},
        {R"("http")", "invalid type: string, expected struct VelderDirectiveFiltersInjectHTTP at line 1 column 6"},
    };
    for (const auto& c : cases) {
        auto r = json::from_text<Spec>(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().text(), c.error) << c.text;
    }
}

TEST(InjectHttpSpec, DebugFormRedactsFilterValues) {
    auto s = json::from_text<Spec>(R"({"headers":[{"action":"replace","X-Api-Key":"k3y"}],"match":{"type":"path"}})");
    ASSERT_TRUE(s);
    const std::string d = json::debug_text(*s);
    EXPECT_EQ(d.find("k3y"), std::string::npos) << d;
    EXPECT_EQ(d,
              R"(VelderDirectiveFiltersInjectHTTP { header_filters: [HeaderFilter { field_name: "X-Api-Key", )"
              R"(field_value: ***REDACTED***, action: Replace }], query_param_filters: [], content_type: None, )"
              R"(body_filters: [], match_filter: {"type": "path"}, signature: None })");
}

}  // namespace
}  // namespace velder::types
