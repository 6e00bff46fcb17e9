#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>

#include "test_records.hpp"

namespace velder::json::test {
namespace {

// An adjacently tagged enumeration, {"type":"message","data":{...}}, whose
// data may come before its tag: the data is captured and read once the tag
// is known. This is the shape custom codecs for tagged records take.
struct Tagged {
    Message message;
};

struct TaggedCodec {
    Result<void> read(Cursor& c, Tagged& out) const {
        static constexpr std::array<std::string_view, 1> kTags{"message"};
        if (auto r = c.begin_object(); !r) return r;
        bool have_tag = false;
        std::optional<Captured> data;
        for (bool first = true;; first = false) {
            auto key = c.object_next(first);
            if (!key) return fail(key.error());
            if (!*key) break;
            if (**key == "type") {
                if (have_tag) return fail(c.locate(Error::duplicate_field("type")));
                auto tag = c.read_string();
                if (!tag) return fail(tag.error());
                if (*tag != kTags[0]) return fail(c.locate(Error::unknown_variant(kTags)));
                have_tag = true;
            } else if (**key == "data") {
                if (data) return fail(c.locate(Error::duplicate_field("data")));
                auto cap = c.capture();
                if (!cap) return fail(cap.error());
                data = *cap;
            } else if (auto r = c.skip(); !r) {
                return r;
            }
        }
        if (!have_tag) return fail(c.locate(Error::missing_field("type")));
        if (!data) return fail(c.locate(Error::missing_field("data")));
        auto m = from_captured<Message>(*data);
        if (!m) return fail(m.error());
        out.message = std::move(*m);
        return {};
    }
};

Result<Tagged> read_text(std::string_view text) { return from_text<Tagged>(text, {}, TaggedCodec{}); }

TEST(JsonCaptured, DataBeforeTagReadsTheSameAsAfter) {
    auto a = read_text(R"({"type":"message","data":{"message":"m","severity":"error"}})");
    auto b = read_text(R"({"data":{"message":"m","severity":"error"},"x":1,"type":"message"})");
    ASSERT_TRUE(a) << a.error().text();
    ASSERT_TRUE(b) << b.error().text();
    EXPECT_EQ(debug_text(a->message), debug_text(b->message));
    EXPECT_EQ(b->message.severity, Severity::Error);
}

TEST(JsonCaptured, ErrorsInsideCapturedDataKeepTheirKindAndPosition) {
    // Duplicates inside the buffered data are still seen (order and repeats
    // are kept, unlike a parsed Value), at the place they stand in the text.
    auto dup = read_text(R"({"data":{"message":"m","message":"n","severity":"info"},"type":"message"})");
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().text(), "duplicate field `message` at line 1 column 33");
    auto missing = read_text("{\"data\":\n{\"message\":\"m\"},\n\"type\":\"message\"}");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "missing field `severity` at line 2 column 15");
    EXPECT_EQ(read_text(R"({"data":{},"type":"Message"})").error().message(), "unknown variant, expected `message`");
    EXPECT_EQ(read_text(R"({"data":{}})").error().message(), "missing field `type`");
}

TEST(JsonCaptured, CapturedDataKeepsTheDepthWhereItStood) {
    std::string deep = std::string(126, '[') + std::string(126, ']');
    // data object at level 2, its member value adds 126 more: 128 in all.
    auto r = read_text(R"({"data":{"message":"m","severity":"info","x":)" + deep + R"(},"type":"message"})");
    EXPECT_TRUE(r) << "skipped member inside captured data is exempt";
    Value v = *parse(R"({"data":{"message":"m","severity":"info"},"type":"message"})");
    auto from_tree = from_value<Tagged>(v, {}, TaggedCodec{});
    ASSERT_TRUE(from_tree) << from_tree.error().text();
    EXPECT_EQ(from_tree->message.message, "m");
    EXPECT_EQ(from_value<Tagged>(v, {.start_depth = 126}, TaggedCodec{}).error().kind(), ErrorKind::Depth);
}

}  // namespace
}  // namespace velder::json::test
