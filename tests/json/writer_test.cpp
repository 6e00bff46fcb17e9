#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "json/compact_text.hpp"
#include "json/text_buffer.hpp"
#include "json/visible_string.hpp"
#include "test_records.hpp"

namespace velder::json::test {
namespace {

TEST(JsonWriter, StringEscapes) {
    std::string out;
    append_json_string(out, std::string("t\tn\nq\"b\\s/\x01\x1f\x7f\b\f\r") + "\xC3\xA9" + std::string(1, '\0'));
    EXPECT_EQ(out, "\"t\\tn\\nq\\\"b\\\\s/\\u0001\\u001f\x7f\\b\\f\\r\xC3\xA9\\u0000\"");
}

// Plain text is scanned several bytes at a time: every byte that needs care
// is found wherever it falls in a long string (escaped as alone, the runs
// around it kept).
TEST(JsonWriter, EscapesAreFoundAtEveryOffsetOfALongString) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"\"", "\\\""},
        {"\\", "\\\\"},
        {std::string(1, '\0'), "\\u0000"},
        {"\x1f", "\\u001f"},
        {"\n", "\\n"},
        {"\x7f", "\x7f"},
        {" ", " "},
        {"\xC3\xA9", "\xC3\xA9"},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"\x80", "\xEF\xBF\xBD"},
        {"\xC3", "\xEF\xBF\xBD"},
        {"\xFF\xFE", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"!#[]~", "!#[]~"},
    };
    for (const auto& [raw, escaped] : cases) {
        for (std::size_t before = 0; before <= 17; ++before) {
            for (const std::size_t after : {0, 1, 7, 8, 9}) {
                const std::string s = std::string(before, 'a') + raw + std::string(after, 'z');
                std::string out = "<";
                append_json_string(out, s);
                EXPECT_EQ(out, "<\"" + std::string(before, 'a') + escaped + std::string(after, 'z') + "\"")
                    << before << " " << after;
            }
        }
    }
}

// Literals written straight into room of their most size: plain text is
// copied in blocks that overlap at its end, at every length around the
// block sizes (each byte where it belongs), and a byte that needs care is
// found at every place; nothing is written past the room.
TEST(JsonWriter, WrittenLiteralsAtEveryLengthAndPlace) {
    const std::string letters = "abcdefghijklmnopqrstuvwxyz0123456789 !#~/";
    const std::vector<std::pair<char, std::string>> care{
        {'"', "\\\""}, {'\\', "\\\\"}, {'\n', "\\n"}, {'\x01', "\\u0001"}, {'\x80', "\xEF\xBF\xBD"}, {'\x7f', "\x7f"}};
    const auto written = [](const std::string& s) {
        const std::size_t room = json_string_max_size(s.size());
        const auto buffer = std::make_unique<char[]>(room);
        const char* end = write_json_string(buffer.get(), s);
        return std::string(buffer.get(), static_cast<std::size_t>(end - buffer.get()));
    };
    for (std::size_t n = 0; n <= 40; ++n) {
        const std::string plain = letters.substr(0, n);
        EXPECT_EQ(written(plain), "\"" + plain + "\"") << n;
        for (std::size_t at = 0; at < n; ++at) {
            for (const auto& [byte, escaped] : care) {
                std::string s = plain;
                s[at] = byte;
                EXPECT_EQ(written(s), "\"" + plain.substr(0, at) + escaped + plain.substr(at + 1) + "\"")
                    << n << " " << at << " " << int(byte);
            }
        }
    }
}

// The visible form: a text of visible ASCII with nothing to escape, at
// every length around the block sizes, is written as the general writer
// writes it; one other byte anywhere (a tab, DEL, a control or non-ASCII
// byte, a quote or backslash) refuses the whole text. Nothing is written
// past the room either way.
TEST(JsonWriter, VisibleLiteralsAgreeWithTheGeneralWriter) {
    const std::string letters = "abcdefghijklmnopqrstuvwxyz0123456789 !#~/";
    const auto visible = [](const std::string& s) -> std::optional<std::string> {
        const std::size_t room = s.size() + 2;
        const auto buffer = std::make_unique<char[]>(room);
        const char* end = write_visible_json_string(buffer.get(), s);
        if (end == nullptr) return std::nullopt;
        return std::string(buffer.get(), static_cast<std::size_t>(end - buffer.get()));
    };
    for (std::size_t n = 0; n <= 40; ++n) {
        const std::string plain = letters.substr(0, n);
        std::string general;
        append_json_string(general, plain);
        EXPECT_EQ(visible(plain), general) << n;
        for (std::size_t at = 0; at < n; ++at) {
            for (const char byte : {'"', '\\', '\t', '\n', '\x01', '\x1f', '\x7f', '\x80', '\xff', '\0'}) {
                std::string s = plain;
                s[at] = byte;
                EXPECT_EQ(visible(s), std::nullopt) << n << " " << at << " " << int(byte);
            }
        }
    }
}

// The event writers' buffer: the same literals as append_json_string, and
// what was written kept while it grows from its smallest size.
TEST(TextBuffer, WritesWhatTheStringWriterWritesAndKeepsItWhileGrowing) {
    const std::vector<std::string> texts{"", "plain", "a\"b\\c\n\x01", "caf\xc3\xa9 \xff\xfe", std::string(300, 'x') + "\x1f"};
    TextBuffer buffer(1);
    std::string expected;
    for (int round = 0; round < 3; ++round) {
        for (const auto& text : texts) {
            buffer.append_json_string(text);
            append_json_string(expected, text);
            buffer.append(',');
            expected += ',';
        }
    }
    EXPECT_EQ(buffer.view(), expected);
    buffer.shrink_to(16);
    EXPECT_EQ(buffer.view(), "");
    buffer.append("after");
    EXPECT_EQ(buffer.view(), "after");
}

// Strings and keys that are not UTF-8 (a host fact, a peer's bytes) are
// written with U+FFFD in place of each ill-formed part, by every writer,
// so that the document reads back under a reader that checks UTF-8.
TEST(JsonWriter, InvalidUtf8IsReplacedSoTheTextReadsBack) {
    const std::string bad = "sn-\xFF\xFE-\xE2\x82";
    const std::string fixed = "sn-\xEF\xBF\xBD\xEF\xBF\xBD-\xEF\xBF\xBD";
    std::string out;
    append_json_string(out, bad);
    EXPECT_EQ(out, "\"" + fixed + "\"");

    Value::Object object;
    object[bad] = Value(bad);
    const Value value(std::move(object));
    for (const auto layout : {Layout::Compact, Layout::Pretty}) {
        std::string text;
        TextWriter(text, layout).value(value);
        const auto back = parse(text);
        ASSERT_TRUE(back) << back.error().text();
        EXPECT_EQ(back->as_object().at(fixed).as_string(), fixed);
    }
    std::string compact;
    append_json_value(compact, value);
    EXPECT_EQ(compact, "{\"" + fixed + "\":\"" + fixed + "\"}");
}

TEST(JsonWriter, RecordsInDeclaredOrderMapsSorted) {
    Directive d;
    d.id = "x";
    d.target.host = "h";
    d.target.port = 8443;
    d.match = {{"value", "/v"}, {"type", "path"}};
    EXPECT_EQ(to_text(d),
              R"({"id":"x","resourceSetId":null,"client":null,"targetWorkload":{"applicationProtocol":null,)"
              R"("host":"h","port":8443,"tls":false,"mode":"full"},"errors":null,"match":{"type":"path","value":"/v"}})");
    EXPECT_EQ(to_text(d, Style::Sorted),
              R"({"client":null,"errors":null,"id":"x","match":{"type":"path","value":"/v"},"resourceSetId":null,)"
              R"("targetWorkload":{"applicationProtocol":null,"host":"h","mode":"full","port":8443,"tls":false}})");
}

TEST(JsonWriter, ARecordReadsBackTheSame) {
    const char* text =
        R"({"id":"x","resourceSetId":"r","client":{"id":null,"name":"n","tls":true},)"
        R"("targetWorkload":{"applicationProtocol":"HTTP","host":"::1","port":0,"tls":true,"mode":"none"},)"
        R"("errors":[{"message":"a\nb","severity":"Warning"}],"match":{},"data":{"a":[1.0,"\u0001"],"b":null}})";
    auto d = from_text<Directive>(text);
    ASSERT_TRUE(d) << d.error().text();
    EXPECT_EQ(to_text(*d), text);
    EXPECT_EQ(to_text(*from_text<Directive>(to_text(*d))), text);
}

TEST(JsonWriter, PrettyLayout) {
    Directive d;
    d.id = "x";
    d.client = Workload{};
    d.target.host = "h";
    d.errors = std::vector<Message>{{"m", Severity::Error}};
    d.data = *parse(R"({"list":[],"obj":{},"n":[1,2]})");
    EXPECT_EQ(to_text(d, Style::Pretty),
              "{\n"
              "  \"id\": \"x\",\n"
              "  \"resourceSetId\": null,\n"
              "  \"client\": {\n"
              "    \"id\": null,\n"
              "    \"name\": null,\n"
              "    \"tls\": false\n"
              "  },\n"
              "  \"targetWorkload\": {\n"
              "    \"applicationProtocol\": null,\n"
              "    \"host\": \"h\",\n"
              "    \"port\": 0,\n"
              "    \"tls\": false,\n"
              "    \"mode\": \"full\"\n"
              "  },\n"
              "  \"errors\": [\n"
              "    {\n"
              "      \"message\": \"m\",\n"
              "      \"severity\": \"Error\"\n"
              "    }\n"
              "  ],\n"
              "  \"match\": {},\n"
              "  \"data\": {\n"
              "    \"list\": [],\n"
              "    \"n\": [\n"
              "      1,\n"
              "      2\n"
              "    ],\n"
              "    \"obj\": {}\n"
              "  }\n"
              "}");
}

// Written-only shapes: members left out when absent, and a member whose
// record is written inline.
struct Ec2 {
    std::string document;
    std::string signature;
};
struct Aws {
    std::optional<Ec2> ec2;
    std::optional<std::string> region;
    std::map<std::string, std::string> headers;
};
const Record<Ec2>& json_record(const Ec2*) {
    static const auto r =
        Record<Ec2>("Ec2").required("document", &Ec2::document).required("signature", &Ec2::signature);
    return r;
}
const Record<Aws>& json_record(const Aws*) {
    static const auto r = Record<Aws>("Aws")
                              .flattened("ec2", &Aws::ec2)
                              .optional("region", &Aws::region)
                              .omit_if_none()
                              .optional("headers", &Aws::headers);
    return r;
}

TEST(JsonWriter, OmittedAndFlattenedMembers) {
    Aws a;
    EXPECT_EQ(to_text(a), R"({"headers":{}})");
    a.ec2 = Ec2{"doc", "sig"};
    a.region = "eu";
    a.headers = {{"x-amz-date", "1"}, {"authorization", "2"}};
    EXPECT_EQ(to_text(a), R"({"document":"doc","signature":"sig","region":"eu","headers":{"authorization":"2","x-amz-date":"1"}})");
    EXPECT_EQ(debug_text(a),
              R"(Aws { ec2: Some(Ec2 { document: "doc", signature: "sig" }), region: Some("eu"), )"
              R"(headers: {"authorization": "2", "x-amz-date": "1"} })");
}

}  // namespace
}  // namespace velder::json::test

namespace velder::json {
namespace {

TEST(AppendJsonValue, WritesWhatTheCompactWriterWrites) {
    const char* const documents[] = {
        R"(null)", R"(true)", R"(-0.0e+1)", R"("a\"b\\\n\u0001\u007f/é")", R"([])", R"({})",
        R"({"z":[1,{"b":false,"a":null}],"a":"x","":{"k":[[],{}]}})",
    };
    for (const char* text : documents) {
        const auto v = parse(text);
        ASSERT_TRUE(v) << text;
        std::string appended = "prefix";
        append_json_value(appended, *v);
        EXPECT_EQ(appended, "prefix" + to_text(*v)) << text;
    }
}

}  // namespace
}  // namespace velder::json
