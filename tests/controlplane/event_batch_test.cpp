#include "controlplane/event_batch.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "controlplane/access_event.hpp"
#include "grpc/framing.hpp"
#include "json/json.hpp"
#include "korvel/zarv_commander.pb.h"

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

EventBatchFrame& fill(EventBatchFrame& frame, const std::vector<std::string>& texts, bool canonical) {
    std::size_t bytes = 0;
    for (const auto& t : texts) bytes += t.size();
    frame.start(texts.size(), bytes);
    for (const auto& t : texts) frame.add(t, canonical);
    frame.finish();
    return frame;
}

// The frame is what the generated code gives for EventRequests { events:
// body } behind the gRPC prefix, byte for byte, whatever the body's length
// takes to encode (one to three bytes here), and a frame reused for a
// smaller batch holds nothing of the larger one.
TEST(EventBatchFrame, FramesTheBodyAsTheGeneratedMessageWould) {
    AccessEvent event;
    event.timestamp = "2026-12-14T21:00:00.123Z";
    event.event_type = "http.request";
    const std::string agent_text = access_event_text(event);
    EventBatchFrame frame;  // one for every case, as the reporting task keeps it
    for (const std::size_t text_size : {std::size_t{200}, std::size_t{400}, std::size_t{20000}, std::size_t{1}}) {
        for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{50}, std::size_t{3}}) {
            SCOPED_TRACE(std::to_string(n) + " texts of " + std::to_string(text_size));
            std::vector<std::string> texts;
            for (std::size_t i = 0; i < n; ++i)
                texts.push_back("{\"a\":\"" + std::string(text_size, static_cast<char>('a' + i % 26)) + "\"}");
            if (n > 1) texts[1] = agent_text;
            fill(frame, texts, true);
            EXPECT_EQ(frame.count(), n);
            EXPECT_TRUE(frame.parse_errors().empty());
            EXPECT_EQ(frame.body(), build_event_batch(texts).body) << "as the checked texts give it";
            korvel::EventRequests message;
            message.set_events(std::string(frame.body()));
            EXPECT_EQ(frame.framed(), grpc::framed_message(message));
            korvel::EventRequests decoded;
            ASSERT_TRUE(decoded.ParseFromArray(frame.framed().data() + 5, static_cast<int>(frame.framed().size() - 5)));
            EXPECT_EQ(decoded.events(), frame.body());
            ASSERT_EQ(frame.size(), n);
            for (std::size_t i = 0; i < n; ++i) {
                EXPECT_EQ(frame.text(i), texts[i]);
                EXPECT_TRUE(frame.canonical(i));
            }
        }
    }
}

// Texts not marked are read: one that does not parse is left out of the
// body and not counted, one written otherwise goes in as its value's text;
// all stay in the batch as given (to be queued again), with their marks.
TEST(EventBatchFrame, ChecksTheTextsNotMarkedAndKeepsThemAllAsGiven) {
    EventBatchFrame frame;
    std::size_t bytes = 0;
    const std::vector<std::pair<std::string, bool>> texts = {
        {R"({"z":1})", true}, {"not json", false}, {R"({ "b":1,"a":2 })", false}, {R"({"y":2})", false}};
    for (const auto& [t, c] : texts) bytes += t.size();
    frame.start(texts.size(), bytes);
    for (const auto& [t, c] : texts) frame.add(t, c);
    frame.finish();
    EXPECT_EQ(frame.body(), R"({"count":3,"events":[{"z":1},{"a":2,"b":1},{"y":2}]})");
    EXPECT_EQ(frame.count(), 3u);
    ASSERT_EQ(frame.parse_errors().size(), 1u);
    korvel::EventRequests message;
    message.set_events(std::string(frame.body()));
    EXPECT_EQ(frame.framed(), grpc::framed_message(message));
    ASSERT_EQ(frame.size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        EXPECT_EQ(frame.text(i), texts[i].first);
        EXPECT_EQ(frame.canonical(i), texts[i].second);
    }
    // Announced sizes that turn out wrong give the right body all the same.
    frame.start(5, 3);
    frame.add(R"({"a":1})", true);
    frame.finish();
    EXPECT_EQ(frame.body(), R"({"count":1,"events":[{"a":1}]})");
    message.set_events(std::string(frame.body()));
    EXPECT_EQ(frame.framed(), grpc::framed_message(message));
}

// A call sends the frame as it is: while a call still holds it, the next
// batch is written into a new frame and the one sent stays as it was; once
// nothing else holds it, its buffer is reused.
TEST(EventBatchFrame, TheNextBatchLeavesAFrameACallStillHoldsUnchanged) {
    EventBatchFrame frame;
    const std::vector<std::string> first(40, std::string(R"({"a":"one"})"));
    fill(frame, first, true);
    const std::string sent(frame.framed());
    const char* buffer = frame.framed().data();
    auto held = frame.shared_frame();
    fill(frame, std::vector<std::string>(3, R"({"b":"two"})"), true);
    EXPECT_EQ(*held, sent) << "written elsewhere while held";
    EXPECT_NE(frame.framed().data(), buffer);
    EXPECT_EQ(frame.text(0), R"({"b":"two"})");

    // A copy of the handle holds it as well; its last holder may let go on
    // another thread.
    held = frame.shared_frame();
    buffer = held->data();
    auto copy = held;
    held.reset();
    fill(frame, std::vector<std::string>(1, R"({"c":3})"), true);
    EXPECT_NE(frame.framed().data(), buffer) << "reused while a copy was held";
    EXPECT_TRUE(std::string_view(*copy).ends_with(R"({"count":3,"events":[{"b":"two"},{"b":"two"},{"b":"two"}]})"));

    held = frame.shared_frame();
    buffer = held->data();
    std::thread([h = std::move(held)]() mutable { h.reset(); }).join();
    fill(frame, std::vector<std::string>(2, R"({"c":3})"), true);
    EXPECT_EQ(frame.framed().data(), buffer) << "reused once let go of";
    EXPECT_EQ(frame.body(), R"({"count":2,"events":[{"c":3},{"c":3}]})");
}

}  // namespace
}  // namespace velder::controlplane
