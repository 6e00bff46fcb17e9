#include <gtest/gtest.h>

#include <array>
#include <string>
#include <variant>
#include <vector>

#include "test_records.hpp"

namespace velder::json::test {
namespace {

// A field read through a conversion with its own failure message, the way a
// dotted path is read from a JSON string.
struct Path {
    std::vector<std::string> segments;
};

tl::expected<Path, std::string> parse_path(std::string text) {
    if (text.empty() || text.front() == '.' || text.back() == '.') return tl::unexpected("bad path '" + text + "'");
    Path p;
    std::size_t start = 0;
    for (std::size_t dot; (dot = text.find('.', start)) != std::string::npos; start = dot + 1) {
        p.segments.push_back(text.substr(start, dot - start));
    }
    p.segments.push_back(text.substr(start));
    return p;
}

enum class Method { Get, Post };
const Enum<Method>& json_enum(const Method*) {
    static const auto e = Enum<Method>("Method")
                              .variant(Method::Get, "GET", "Get")
                              .variant(Method::Post, "POST", "Post")
                              .expecting("enum Method");
    return e;
}

struct Collect {
    Path path;
    Method method = Method::Get;
    std::vector<std::uint64_t> numbers;
};
const Record<Collect>& json_record(const Collect*) {
    static const auto r = Record<Collect>("Collect")
                              .required("path", &Collect::path,
                                        converted<std::string, Path>([](std::string s) { return parse_path(std::move(s)); }))
                              .defaulted("method", &Collect::method)
                              .defaulted("numbers", &Collect::numbers)
                              .expecting("a collect request");
    return r;
}

TEST(JsonCodec, ConvertedFieldsFailWithTheConversionsMessageAndPosition) {
    auto ok = from_text<Collect>(R"({"path":"a.b","method":"POST","numbers":[0,18446744073709551615]})");
    ASSERT_TRUE(ok) << ok.error().text();
    EXPECT_EQ(ok->path.segments, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(ok->method, Method::Post);
    EXPECT_EQ(ok->numbers.back(), 18446744073709551615u);

    auto bad = from_text<Collect>(R"({"path":"a."})");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), ErrorKind::Custom);
    EXPECT_EQ(bad.error().text(), "bad path 'a.' at line 1 column 12");
    EXPECT_EQ(from_value<Collect>(*parse(R"({"path":"a."})")).error().text(), "bad path 'a.'");
}

TEST(JsonCodec, ExpectationTexts) {
    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {R"({"path":"a","method":null})", "invalid type: null, expected enum Method"},
        {R"({"path":"a","method":"get"})", "unknown variant, expected `GET` or `POST`"},
        {R"({"path":"a","numbers":{}})", "invalid type: map, expected a sequence"},
        {R"({"path":"a","numbers":[1,-2]})", "invalid value: integer `-2`, expected u64"},
        {R"({"path":"a","numbers":[18446744073709551616]})",
         "invalid value: integer `18446744073709551616`, expected u64"},
        {R"(true)", "invalid type: boolean `true`, expected a collect request"},
        {R"([])", "invalid length 0, expected a collect request with 3 elements"},
    };
    for (const auto& c : cases) {
        auto r = from_text<Collect>(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().message(), c.error) << c.text;
    }
}

// An externally tagged payload enumeration, {"http": {...}} or {"db": {...}}.
struct Inject {
    std::variant<Workload, Message> payload;
};
struct InjectCodec {
    Result<void> read(Cursor& c, Inject& out) const {
        static constexpr std::array<std::string_view, 2> kNames{"http", "db"};
        auto which = begin_tagged(c, kNames, "enum Inject");
        if (!which) return fail(which.error());
        if (*which == 0) {
            auto w = from_cursor<Workload>(c);
            if (!w) return fail(w.error());
            out.payload = *w;
        } else {
            auto m = from_cursor<Message>(c);
            if (!m) return fail(m.error());
            out.payload = *m;
        }
        return end_tagged(c);
    }
};

TEST(JsonCodec, TaggedPayloads) {
    auto http = from_text<Inject>(R"({"http":{"tls":true}})", {}, InjectCodec{});
    ASSERT_TRUE(http) << http.error().text();
    EXPECT_TRUE(std::get<Workload>(http->payload).tls);
    auto db = from_text<Inject>(R"({"db":["m","error"]})", {}, InjectCodec{});
    ASSERT_TRUE(db) << db.error().text();
    EXPECT_EQ(std::get<Message>(db->payload).severity, Severity::Error);

    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {R"({"HTTP":{}})", "unknown variant, expected `http` or `db` at line 1 column 8"},
        {R"({})", "expected value at line 1 column 2"},
        {R"({"http":{},"db":{}})", "expected `}` at line 1 column 16"},
        {R"("http")", "invalid type: string, expected enum Inject at line 1 column 6"},
    };
    for (const auto& c : cases) {
        auto r = from_text<Inject>(c.text, {}, InjectCodec{});
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().text(), c.error) << c.text;
    }
}

}  // namespace
}  // namespace velder::json::test
