#include "types/body_template.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velder::types {
namespace {

TEST(HttpBodyTemplate, ReadsEitherOrderAndWritesSortedCompactData) {
    struct Case {
        const char* json;
        const char* body;
    } cases[] = {
        {R"({"type":"json","data":{"value":1}})", R"({"value":1})"},
        {R"({"data":{"value":1},"type":"json"})", R"({"value":1})"},
        {R"({"type":"json","data":null})", "null"},
        {R"({"type":"json","data":1,"extra":{"deep":[true]}})", "1"},
        {R"({"type":"json","data":{"value":1,"path":2}})", R"({"path":2,"value":1})"},
        {R"({"type":"json","data":{"value":1,"value":2}})", R"({"value":2})"},
        {R"({"type":"json","data":{ "b" : [ 1.0 , {} ] , "a" : "x" }})", R"({"a":"x","b":[1.0,{}]})"},
        {R"(["json",{"value":1}])", R"({"value":1})"},
    };
    for (const auto& c : cases) {
        auto t = deserialize_http_body_template(c.json);
        ASSERT_TRUE(t) << c.json << ": " << t.error().text();
        EXPECT_EQ(body_template_text(*t), c.body) << c.json;
        auto v = deserialize_http_body_template_from_value(*json::parse(c.json));
        ASSERT_TRUE(v) << c.json;
        EXPECT_EQ(*v, *t) << c.json;
    }
}

TEST(HttpBodyTemplate, Rejections) {
    struct Case {
        const char* json;
        const char* message;
    } cases[] = {
        {R"({"type":"JSON","data":{}})", "unknown variant, expected `json`"},
        {R"({"type":1,"data":{}})", "invalid type: integer `1`, expected variant identifier"},
        {R"({"type":{"json":null},"data":{}})", "invalid type: map, expected variant identifier"},
        {R"({"data":{}})", "missing field `type`"},
        {R"({"type":"json"})", "missing field `data`"},
        {R"({"type":"json","type":"json","data":{}})", "duplicate field `type`"},
        {R"({"type":"json","data":1,"data":2})", "duplicate field `data`"},
        {R"([])", "missing field `type`"},
        {R"(["json"])", "invalid length 0, expected struct variant HttpBodyTemplate::Json with 1 element"},
        {R"(["json",1,2])", "invalid length 2, expected struct variant HttpBodyTemplate::Json with 1 element"},
        {R"("json")", "invalid type: string, expected internally tagged enum HttpBodyTemplate"},
        {"true", "invalid type: boolean `true`, expected internally tagged enum HttpBodyTemplate"},
        {"5", "invalid type: integer `5`, expected internally tagged enum HttpBodyTemplate"},
    };
    for (const auto& c : cases) {
        auto t = deserialize_http_body_template(c.json);
        ASSERT_FALSE(t) << c.json;
        EXPECT_EQ(t.error().message(), c.message) << c.json;
    }
}

TEST(HttpBodyTemplate, DataCountsTowardsTheNestingLimit) {
    auto nested = [](std::size_t levels) {
        return R"({"type":"json","data":)" + std::string(levels, '[') + std::string(levels, ']') + "}";
    };
    EXPECT_TRUE(deserialize_http_body_template(nested(126)));
    auto deep = deserialize_http_body_template(nested(127));
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().kind(), json::ErrorKind::Depth);
    // Unknown members are exempt.
    EXPECT_TRUE(deserialize_http_body_template(R"({"type":"json","data":1,"x":)" + std::string(300, '[') +
                                               std::string(300, ']') + "}"));
}

TEST(HttpBodyTemplate, DebugFormHidesTheData) {
    auto t = deserialize_http_body_template(R"({"type":"json","data":{"password":"hunter2"}})");
    ASSERT_TRUE(t);
    EXPECT_EQ(json::debug_text(*t), "Json { data: ***REDACTED*** }");
}

}  // namespace
}  // namespace velder::types
