#include "controlplane/event_batch.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "controlplane/access_event.hpp"
#include "json/json.hpp"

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

// The body as it was built before canonical texts were copied: every text
// parsed into a tree and the whole batch written again.
std::string body_by_parsing(const std::vector<std::string>& events) {
    json::Value::Array parsed;
    for (const auto& text : events)
        if (auto v = json::parse(text)) parsed.push_back(std::move(*v));
    json::Value::Object body;
    body.emplace("count", static_cast<std::uint64_t>(parsed.size()));
    body.emplace("events", std::move(parsed));
    return json::to_text(json::Value(std::move(body)));
}

TEST(EventBatch, BodyIsWhatParsingAndWritingEveryTextGives) {
    AccessEvent event;
    event.timestamp = "2026-12-14T21:00:00.123Z";
    event.event_type = "http.request";
    event.server_workload_host = "api.example.com";
    const std::string agent_text = access_event_text(event);
    const std::string deep_ok = std::string(127, '[') + std::string(127, ']');
    const std::string too_deep = std::string(128, '[') + std::string(128, ']');
    struct Case {
        const char* name;
        std::vector<std::string> events;
        std::size_t errors;
    };
    const Case cases[] = {
        {"empty", {}, 0},
        {"canonical", {agent_text, R"({"a":[1,-0,2.50,1E5],"b":"\u0001\n\"\\"})", "\"x\"", deep_ok}, 0},
        {"non-canonical",
         {R"({"b":1,"a":2})", R"({"a":1,"a":2})", " {\"a\" : [ 1 , 2 ] } ", R"(["\/\u0041\u00e9\ud83d\ude00\u001F"])",
          R"({"a\"":1})"},
         0},
        {"invalid", {"", "not json", R"({"a":1}x)", "[\"\xff\"]", too_deep, "{\"a\":"}, 6},
        {"mixed", {agent_text, "oops", R"({"z":1,"y":2})", "", agent_text}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EventBatch b = build_event_batch(c.events);
        EXPECT_EQ(b.body, body_by_parsing(c.events));
        EXPECT_EQ(b.count, c.events.size() - c.errors);
        ASSERT_EQ(b.parse_errors.size(), c.errors);
    }
    // The error of a text left out is the parser's own.
    EventBatch b = build_event_batch({too_deep});
    EXPECT_EQ(parse_errors_debug_text(b.parse_errors), parse_errors_debug_text({json::parse(too_deep).error()}));
}

}  // namespace
}  // namespace velder::controlplane
