#include "types/response_query.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "types/response_query_apply.hpp"

namespace velder::types {
namespace {

constexpr const char* kBody = R"({"type":"http.body","format":"json","path":"token"})";

std::string query(const std::string& members) { return R"({"fieldTemplate":"Bearer $access_token",)" + members + "}"; }

TEST(ResponseQuery, ChecksAndReadingRules) {
    struct Case {
        std::string json;
        const char* outcome;  // debug form or error message
    } cases[] = {
        {query(std::string(R"("valueCollectMulti":)") + kBody + R"(,"cacheDuration":300)"),
         "ResponseQuery { field_template: \"Bearer $access_token\", value_collect: HttpCollectRequest { base_request: "
         "BodyAsJson(HttpPath { segments: [\"token\"] }), refinement_requests: [] }, cache_with: RawSeconds(300) }"},
        {query(std::string(R"("valueCollect":null,"valueCollectMulti":)") + kBody + R"(,"cacheWith":)" + kBody +
               R"(,"cacheDuration":null,"other":[1])"),
         "ResponseQuery { field_template: \"Bearer $access_token\", value_collect: HttpCollectRequest { base_request: "
         "BodyAsJson(HttpPath { segments: [\"token\"] }), refinement_requests: [] }, cache_with: "
         "HttpCollectRequest(HttpCollectRequest { base_request: BodyAsJson(HttpPath { segments: [\"token\"] }), "
         "refinement_requests: [] }) }"},
        {std::string(R"(["$t",)") + kBody + ",null,null,0]",
         "ResponseQuery { field_template: \"$t\", value_collect: HttpCollectRequest { base_request: "
         "BodyAsJson(HttpPath { segments: [\"token\"] }), refinement_requests: [] }, cache_with: RawSeconds(0) }"},
        {query(R"("cacheDuration":1)"), "ResponseQuery must specify either value_collect or value_collect_multi"},
        {R"({"fieldTemplate":"$x"})", "ResponseQuery must specify either value_collect or value_collect_multi"},
        {query(std::string(R"("valueCollect":)") + kBody + R"(,"valueCollectMulti":)" + kBody),
         "ResponseQuery must have exactly one of value_collect or value_collect_multi, not both"},
        {query(std::string(R"("valueCollect":)") + kBody + R"(,"cacheWith":)" + kBody + R"(,"cacheDuration":1)"),
         "ResponseQuery must have exactly one of cache_with or cache_duration, not both"},
        {query(std::string(R"("valueCollect":)") + kBody),
         "ResponseQuery must specify either cache_with or cache_duration"},
        {std::string(R"({"valueCollect":)") + kBody + R"(,"cacheDuration":1})", "missing field `fieldTemplate`"},
        {query(std::string(R"("valueCollect":)") + kBody + R"(,"cacheDuration":-1)"),
         "invalid value: integer `-1`, expected u64"},
        {query(std::string(R"("valueCollect":)") + kBody + R"(,"cacheDuration":1.5)"),
         "invalid type: floating point `1.5`, expected u64"},
        {query(std::string(R"("valueCollect":)") + kBody + R"(,"cacheDuration":"60")"),
         "invalid type: string, expected u64"},
        {query(std::string(R"("valueCollect":)") + kBody + R"(,"valueCollect":null,"cacheDuration":1)"),
         "duplicate field `valueCollect`"},
        {std::string(R"(["$t",)") + kBody + ",null,null]",
         "invalid length 4, expected struct ResponseQueryUnchecked with 5 elements"},
    };
    for (const auto& c : cases) {
        auto r = deserialize_response_query(c.json);
        std::string got = r ? json::debug_text(*r) : r.error().message();
        EXPECT_EQ(got, c.outcome) << c.json;
        if (c.json.find("\"valueCollect\":null,\"cacheDuration\"") != std::string::npos) continue;  // merged in a Value
        auto v = deserialize_response_query_from_value(*json::parse(c.json));
        std::string got_v = v ? json::debug_text(*v) : v.error().message();
        EXPECT_EQ(got_v, c.outcome) << c.json;
    }
}

TEST(ResponseQuery, ListFormsAndCheckPosition) {
    auto empty = deserialize_response_query_list("[]");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());

    auto multi = deserialize_response_query_list(
        R"([{"fieldTemplate":"$a","valueCollect":[{"type":"http.header","format":"text","path":"X"},)"
        R"({"type":"http.identity","format":"json","path":"a"},{"type":"http.identity","format":"json","path":"b"}],)"
        R"("cacheDuration":5}])");
    ASSERT_TRUE(multi) << multi.error().text();
    EXPECT_EQ(multi->front().value_collect.refinement_requests.size(), 2u);

    auto bad = deserialize_response_query_list("[\n{\"fieldTemplate\":\"$a\"}]");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(),
              "ResponseQuery must specify either value_collect or value_collect_multi at line 2 column 22");
    EXPECT_FALSE(deserialize_response_query_list("null"));
}

TEST(ParseCacheTime, UnsignedDecimalWithOptionalPlus) {
    struct Case {
        const char* text;
        std::uint64_t value;
        const char* error;
    } cases[] = {
        {"3600", 3600, nullptr},
        {"+60", 60, nullptr},
        {"0", 0, nullptr},
        {"18446744073709551615", 18446744073709551615u, nullptr},
        {"", 0, "cannot parse integer from empty string"},
        {"+", 0, "invalid digit found in string"},
        {"60s", 0, "invalid digit found in string"},
        {" 60", 0, "invalid digit found in string"},
        {"-1", 0, "invalid digit found in string"},
        {"3600.0", 0, "invalid digit found in string"},
        {"18446744073709551616", 0, "number too large to fit in target type"},
        {"99999999999999999999x", 0, "number too large to fit in target type"},
        {"x99999999999999999999", 0, "invalid digit found in string"},
    };
    for (const auto& c : cases) {
        auto r = parse_cache_time(c.text);
        if (c.error) {
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error(), c.error) << c.text;
        } else {
            ASSERT_TRUE(r) << c.text;
            EXPECT_EQ(*r, c.value) << c.text;
        }
    }
}

TEST(SaturatingExpiry, NeverOverflows) {
    using Clock = std::chrono::system_clock;
    auto now = Clock::now();
    EXPECT_EQ(saturating_expiry(now, 3600), now + std::chrono::hours(1));
    EXPECT_EQ(saturating_expiry(now, 0), now);
    EXPECT_EQ(saturating_expiry(now, 18446744073709551615u), Clock::time_point::max());
    EXPECT_EQ(saturating_expiry(now, 9223372036u), Clock::time_point::max());
    EXPECT_EQ(saturating_expiry(Clock::time_point::min(), 1), Clock::time_point::min() + std::chrono::seconds(1));
    EXPECT_EQ(saturating_expiry(Clock::time_point::min(), 18446744073709551615u), Clock::time_point::max());
    EXPECT_EQ(saturating_expiry(Clock::time_point::max(), 1), Clock::time_point::max());
}

std::vector<ResponseQuery> queries(const char* text) {
    auto r = deserialize_response_query_list(text);
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : std::vector<ResponseQuery>{};
}

TEST(ApplyResponseQueries, NamesValuesAndExpiries) {
    HttpResponseData response;
    response.headers = {{"X-Ttl", "+60"}};
    response.body = R"({"access_token":"tok-1","expires_in":3600,"float":3600.0,"str":"120","nested":"{\"k\":\"v\"}"})";
    auto now = std::chrono::system_clock::now();

    auto r = apply_response_queries(
        queries(R"([{"fieldTemplate":"Bearer $access_token and $other","valueCollect":)"
                R"({"type":"http.body","format":"json","path":"access_token"},)"
                R"("cacheWith":{"type":"http.body","format":"json","path":"expires_in"}},)"
                R"({"fieldTemplate":"$a$b","valueCollect":[{"type":"http.body","format":"json","path":"nested"},)"
                R"({"type":"http.identity","format":"json","path":"k"}],)"
                R"("cacheWith":{"type":"http.header","format":"text","path":"x-ttl"}},)"
                R"({"fieldTemplate":"$s","valueCollect":{"type":"http.body","format":"json","path":"str"},)"
                R"("cacheWith":{"type":"http.body","format":"json","path":"str"}}])"),
        response, now);
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->size(), 3u);
    EXPECT_EQ((*r)[0].credential_name, "access_token");
    EXPECT_EQ((*r)[0].value, "tok-1");
    EXPECT_EQ((*r)[0].expiry, now + std::chrono::hours(1));
    EXPECT_EQ((*r)[1].credential_name, "a");
    EXPECT_EQ((*r)[1].value, "v");
    EXPECT_EQ((*r)[1].expiry, now + std::chrono::seconds(60));
    EXPECT_EQ((*r)[2].expiry, now + std::chrono::seconds(120));

    EXPECT_TRUE(apply_response_queries({}, response, now)->empty());
}

TEST(ApplyResponseQueries, FailuresEndTheRun) {
    HttpResponseData response;
    response.body = R"({"t":"x","f":3600.0})";
    auto now = std::chrono::system_clock::now();
    struct Case {
        const char* queries;
        const char* error;
    } cases[] = {
        // The name is taken before anything is collected.
        {R"([{"fieldTemplate":"no reference ${x}","valueCollect":{"type":"http.body","format":"json","path":"missing"},"cacheDuration":1}])",
         "Error processing response from zarv function: Couldn't extract variable name from template no reference "
         "${x}"},
        {R"([{"fieldTemplate":"$","valueCollect":{"type":"http.body","format":"json","path":"t"},"cacheDuration":1}])",
         "Error processing response from zarv function: Couldn't extract variable name from template $"},
        {R"([{"fieldTemplate":"$n","valueCollect":{"type":"http.body","format":"json","path":"missing"},"cacheDuration":1}])",
         "Error processing response from zarv function: Error processing first request in ordered request chain: "
         "Error collecting path missing from JSON body: Couldn't find missing in JSON"},
        {R"([{"fieldTemplate":"$n","valueCollect":{"type":"http.body","format":"json","path":"t"},"cacheWith":{"type":"http.body","format":"json","path":"f"}}])",
         "Error processing response from zarv function: Couldn't parse cache time from zarv function HTTP response: "
         "invalid digit found in string"},
        {R"([{"fieldTemplate":"$n","valueCollect":{"type":"http.body","format":"json","path":"t"},"cacheWith":{"type":"http.body","format":"json","path":"t"}}])",
         "Error processing response from zarv function: Couldn't parse cache time from zarv function HTTP response: "
         "invalid digit found in string"},
    };
    for (const auto& c : cases) {
        auto r = apply_response_queries(queries(c.queries), response, now);
        ASSERT_FALSE(r) << c.queries;
        EXPECT_EQ(r.error(), c.error);
    }
}

}  // namespace
}  // namespace velder::types
