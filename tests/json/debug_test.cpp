#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_records.hpp"

namespace velder::json::test {
namespace {

TEST(JsonDebug, RecordNotation) {
    Directive d;
    d.id = "x\"y";
    d.client = Workload{"c", std::nullopt, true};
    d.target.host = "h";
    d.target.port = 80;
    d.errors = std::vector<Message>{{"a\nb", Severity::Warning}, {"c", Severity::Info}};
    d.match = {{"type", "path"}};
    d.data = *parse(R"({"v":[1.0,"s",null,false]})");
    EXPECT_EQ(debug_text(d),
              R"(Directive { id: "x\"y", resource_set_id: None, client: Some(Workload { id: Some("c"), name: None, )"
              R"(tls: true }), target: Endpoint { application_protocol: None, host: "h", port: 80, tls: false, )"
              R"(mode: Full }, errors: Some([Message { message: "a\nb", severity: Warning }, Message { message: "c", )"
              R"(severity: Info }]), match: {"type": "path"}, data: Some(Object {"v": Array [Number(1.0), )"
              R"(String("s"), Null, Bool(false)]}) })");
}

struct Secret {
    std::string user;
    std::string password;
    std::vector<std::string> empty;
};
const Record<Secret>& json_record(const Secret*) {
    static const auto r = Record<Secret>("Secret")
                              .required("user", &Secret::user)
                              .required("password", &Secret::password)
                              .redacted()
                              .optional("empty", &Secret::empty);
    return r;
}

TEST(JsonDebug, RedactedFieldsNeverShowTheirValue) {
    Secret s{"u", "hunter2", {}};
    EXPECT_EQ(debug_text(s), R"(Secret { user: "u", password: ***REDACTED***, empty: [] })");
    EXPECT_EQ(debug_text_multiline(s).find("hunter2"), std::string::npos);
    // Redaction is a debug-form matter only: the JSON carries the value.
    EXPECT_EQ(to_text(s), R"({"user":"u","password":"hunter2","empty":[]})");
}

TEST(JsonDebug, MultilineForm) {
    std::string out;
    DebugWriter d(out, true);
    d.begin_tuple("NonIdentity");
    d.item();
    d.begin_tuple("BodyAsJson");
    d.item();
    d.begin_struct("HttpPath");
    d.field("segments");
    d.begin_list();
    for (const char* s : {"data", "token"}) {
        d.item();
        d.quoted(s);
    }
    d.end_list();
    d.end_struct();
    d.end_tuple();
    d.end_tuple();
    EXPECT_EQ(out,
              "NonIdentity(\n"
              "    BodyAsJson(\n"
              "        HttpPath {\n"
              "            segments: [\n"
              "                \"data\",\n"
              "                \"token\",\n"
              "            ],\n"
              "        },\n"
              "    ),\n"
              ")");

    Secret s{"u", "p", {}};
    EXPECT_EQ(debug_text_multiline(s),
              "Secret {\n"
              "    user: \"u\",\n"
              "    password: ***REDACTED***,\n"
              "    empty: [],\n"
              "}");
}

TEST(JsonDebug, QuotedTextEscapes) {
    std::string out;
    DebugWriter d(out);
    d.quoted(std::string("q\"b\\n\nt\tr\rz") + std::string(1, '\0') + "\x1b\x7f/\xC3\xA9");
    EXPECT_EQ(out, "\"q\\\"b\\\\n\\nt\\tr\\rz\\0\\u{1b}\\u{7f}/\xC3\xA9\"");
}

}  // namespace
}  // namespace velder::json::test
