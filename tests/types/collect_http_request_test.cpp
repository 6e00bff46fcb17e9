#include "types/collect_http_request.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "types/collected_http_data.hpp"

namespace velder::types {
namespace {

TEST(CollectHttpPath, SplitsAtEveryDotAndRejectsEmptySegments) {
    auto p = parse_http_path("data.items.0.id");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->segments, (std::vector<std::string>{"data", "items", "0", "id"}));
    EXPECT_EQ(fmt_http_path(*p), "data.items.0.id");
    EXPECT_EQ(parse_http_path(" a [b] ")->segments, std::vector<std::string>{" a [b] "});

    for (std::string bad : {"", "a..b", ".a", "a."}) {
        auto r = parse_http_path(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error(), "HttpPaths must not contain empty segments, but the provided path is '" + bad + "'");
    }
}

struct CheckCase {
    const char* json;
    const char* outcome;  // debug form, or the error message
};

TEST(CollectHttpRequest, SingleObjectChecksInOrder) {
    const CheckCase cases[] = {
        {R"({"type":"http.header","format":"text","path":"X-Api-Key"})",
         "HttpCollectRequest { base_request: HeaderAsText(\"X-Api-Key\"), refinement_requests: [] }"},
        {R"({"path":"data.items.0.id","extra":{"x":[1]},"format":"json","type":"http.body"})",
         "HttpCollectRequest { base_request: BodyAsJson(HttpPath { segments: [\"data\", \"items\", \"0\", \"id\"] }), "
         "refinement_requests: [] }"},
        // The segment rule runs before the format rule.
        {R"({"type":"http.header","format":"json","path":"x.y"})",
         "Expected a single segment for HTTP header collect request, but provided path was x.y"},
        {R"({"type":"http.header","format":"json","path":"x"})",
         "Header collect requests must have a text format, but provided format was json"},
        {R"({"type":"http.body","format":"text","path":"x"})",
         "Body collect requests must have a json format, but provided format was text"},
        {R"({"type":"http.identity","format":"text","path":"x"})",
         "Identity collect requests must have a json format, but provided format was text"},
        {R"({"type":"http.header","format":"text","path":"a..b"})",
         "HttpPaths must not contain empty segments, but the provided path is 'a..b'"},
        {R"({"format":"text","path":"x"})", "missing field `type`"},
        {R"({"type":"http.body","path":"x"})", "missing field `format`"},
        {R"({"type":"http.body","format":"json","type":"http.body","path":"x"})", "duplicate field `type`"},
        {R"({"type":"HTTP.HEADER","format":"text","path":"x"})",
         "unknown variant, expected one of `http.header`, `http.body`, `http.identity`"},
        {R"({"type":"http.body","format":"JSON","path":"x"})", "unknown variant, expected `text` or `json`"},
        {R"("http.header")",
         "invalid type: string, expected either a single HttpCollectRequest or a list of HttpCollectRequests"},
        {"[]", "Lists of HttpCollectRequest must be non-empty"},
    };
    for (const auto& c : cases) {
        auto r = deserialize_http_collect_request(c.json);
        std::string got = r ? json::debug_text(*r) : r.error().message();
        EXPECT_EQ(got, c.outcome) << c.json;
    }
}

TEST(CollectHttpRequest, WrongKindNamesTheMultiLineRendering) {
    auto identity = deserialize_http_collect_request(R"({"type":"http.identity","format":"json","path":"data.token"})");
    ASSERT_FALSE(identity);
    EXPECT_EQ(identity.error().message(),
              "Expected a non-identity HTTP collect request, found Identity(\n"
              "    IdentityAsJson(\n"
              "        HttpPath {\n"
              "            segments: [\n"
              "                \"data\",\n"
              "                \"token\",\n"
              "            ],\n"
              "        },\n"
              "    ),\n"
              ")");

    CheckedHttpCollectRequest header{NonIdentityHttpCollectRequest(HeaderAsText{"X-\"q\""})};
    EXPECT_EQ(fmt_checked_http_collect_request(header),
              "NonIdentity(\n    HeaderAsText(\n        \"X-\\\"q\\\"\",\n    ),\n)");
    auto into = into_identity_collect_request(header);
    ASSERT_FALSE(into);
    EXPECT_EQ(into.error().rfind("Expected an identity HTTP collect request, found NonIdentity(\n", 0), 0u);
}

TEST(CollectHttpRequest, ListFormTakesBaseThenRefinements) {
    auto r = deserialize_http_collect_request(
        R"([{"type":"http.header","format":"text","path":"X-Token"},)"
        R"({"type":"http.identity","format":"json","path":"a.b"},["http.identity","json","c"]])");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(
        json::debug_text(*r),
        "HttpCollectRequest { base_request: HeaderAsText(\"X-Token\"), refinement_requests: "
        "[IdentityAsJson(HttpPath { segments: [\"a\", \"b\"] }), IdentityAsJson(HttpPath { segments: [\"c\"] })] }");

    auto one = deserialize_http_collect_request(R"([{"type":"http.header","format":"text","path":"X"}])");
    auto single = deserialize_http_collect_request(R"({"type":"http.header","format":"text","path":"X"})");
    ASSERT_TRUE(one && single);
    EXPECT_EQ(*one, *single);
}

TEST(CollectHttpRequest, ListFailuresKeepTheInnerTextAndPositions) {
    auto second = deserialize_http_collect_request(
        R"([{"type":"http.header","format":"text","path":"X"},{"type":"http.body","format":"json","path":"a"}])");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message().rfind("Failed to deserialize refinement request: Expected an identity HTTP "
                                             "collect request, found NonIdentity(\n",
                                             0),
              0u);

    // A bare array of three texts is a list whose first element is no record.
    auto bare = deserialize_http_collect_request(R"(["http.header","text","X"])");
    ASSERT_FALSE(bare);
    EXPECT_EQ(bare.error().text(),
              "Failed to deserialize base request: invalid type: string, expected struct HttpCollectRequestUnchecked "
              "at line 1 column 14 at line 1 column 14");

    auto base = deserialize_http_collect_request(R"([{"type":"http.identity","format":"json","path":"a"}])");
    ASSERT_FALSE(base);
    EXPECT_EQ(
        base.error().message().rfind(
            "Failed to deserialize base request: Expected a non-identity HTTP collect request, found Identity(", 0),
        0u);
}

TEST(CollectHttpRequest, SameResultFromABufferedValue) {
    const char* texts[] = {
        R"([{"type":"http.body","format":"json","path":"a"},{"type":"http.identity","format":"json","path":"b"}])",
        R"({"type":"http.header","format":"json","path":"x.y"})",
        R"(7)",
    };
    for (const char* t : texts) {
        auto from_text = deserialize_http_collect_request(t);
        auto from_value = deserialize_http_collect_request_from_value(*json::parse(t));
        ASSERT_EQ(from_text.has_value(), from_value.has_value()) << t;
        if (from_text) {
            EXPECT_EQ(*from_text, *from_value);
        } else {
            EXPECT_EQ(from_text.error().message(), from_value.error().message());
        }
    }
}

TEST(CollectedHttpData, WritesPathTypeValueAndHidesTheValueInDebug) {
    CheckedHttpCollectRequest header{NonIdentityHttpCollectRequest(HeaderAsText{"X-Api-Key"})};
    auto none = collected_http_data_from_request(header, std::nullopt);
    EXPECT_EQ(json::to_text(none), R"({"path":"X-Api-Key","type":"http.header","value":null})");
    EXPECT_EQ(json::to_text(serialize_collected_http_data(none)),
              R"({"path":"X-Api-Key","type":"http.header","value":null})");

    CheckedHttpCollectRequest body{NonIdentityHttpCollectRequest(BodyAsJson{*parse_http_path("a.b")})};
    auto some = collected_http_data_from_request(body, "s3cr\"t");
    EXPECT_EQ(json::to_text(some), R"({"path":"a.b","type":"http.body","value":"s3cr\"t"})");
    EXPECT_EQ(json::debug_text(some),
              "CollectedHttpData { location: Body, path: HttpPath { segments: [\"a\", \"b\"] }, value: "
              "Some(***REDACTED***) }");

    CheckedHttpCollectRequest identity{IdentityAsJson{*parse_http_path("t")}};
    EXPECT_EQ(json::to_text(collected_http_data_from_request(identity, "v")),
              R"({"path":"t","type":"http.identity","value":"v"})");

    EXPECT_NE(some, collected_http_data_from_request(body, "other"));
    EXPECT_EQ(hash_value(some), hash_value(collected_http_data_from_request(body, "s3cr\"t")));
}

}  // namespace
}  // namespace velder::types
