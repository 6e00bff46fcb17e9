#include <gtest/gtest.h>

#include <string>

#include "test_records.hpp"

namespace velder::json::test {
namespace {

constexpr const char* kTarget = R"({"host":"h","port":443})";

std::string with(const std::string& members) {
    return R"({"id":"d1","targetWorkload":)" + std::string(kTarget) + (members.empty() ? "" : ",") + members + "}";
}

std::string error_text(std::string_view text) {
    auto r = from_text<Directive>(text);
    return r ? std::string("<ok>") : r.error().text();
}

TEST(JsonRecordRead, OnlyRequiredKeysLeaveOptionalsEmpty) {
    auto d = from_text<Directive>(with(""));
    ASSERT_TRUE(d) << d.error().text();
    EXPECT_EQ(d->id, "d1");
    EXPECT_FALSE(d->resource_set_id);
    EXPECT_FALSE(d->client);
    EXPECT_FALSE(d->errors);
    EXPECT_TRUE(d->match.empty());
    EXPECT_EQ(d->target.host, "h");
    EXPECT_EQ(d->target.port, 443);
    EXPECT_FALSE(d->target.tls);
    EXPECT_EQ(d->target.mode, Mode::Full);
}

TEST(JsonRecordRead, NullOptionalsAndDefaults) {
    auto d = from_text<Directive>(with(R"("resourceSetId":null,"client":{"tls":null},"errors":[])"));
    ASSERT_TRUE(d) << d.error().text();
    EXPECT_FALSE(d->resource_set_id);
    ASSERT_TRUE(d->client);
    EXPECT_FALSE(d->client->id);
    EXPECT_FALSE(d->client->tls);
    ASSERT_TRUE(d->errors);  // an empty array is a present, empty list
    EXPECT_TRUE(d->errors->empty());
}

TEST(JsonRecordRead, DuplicateKnownKeyIsAnErrorEvenAfterNull) {
    EXPECT_EQ(error_text(with(R"("resourceSetId":null,"resourceSetId":"x")")),
              "duplicate field `resourceSetId` at line 1 column 89");
    // Unknown keys may repeat; they are skipped.
    EXPECT_EQ(error_text(with(R"("other":1,"other":2)")), "<ok>");
}

TEST(JsonRecordRead, DuplicateKeyInsideMapKeepsTheLaterValue) {
    auto d = from_text<Directive>(with(R"("match":{"type":"path","type":"query","value":"/v"})"));
    ASSERT_TRUE(d) << d.error().text();
    EXPECT_EQ(d->match.at("type"), "query");
    EXPECT_EQ(d->match.size(), 2u);
    // A second "match" member is still a duplicate field of the record.
    EXPECT_EQ(error_text(with(R"("match":{},"match":{})")).substr(0, 23), "duplicate field `match`");
}

TEST(JsonRecordRead, FirstMissingRequiredKeyInDeclaredOrder) {
    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {R"({})", "missing field `id` at line 1 column 2"},
        {R"({"targetWorkload":{"host":"h","port":1}})", "missing field `id` at line 1 column 40"},
        {R"({"id":"x"})", "missing field `targetWorkload` at line 1 column 10"},
        // Keys are case-sensitive: ID is an unknown member and is skipped.
        {R"({"ID":"x","targetWorkload":{"host":"h","port":1}})", "missing field `id` at line 1 column 49"},
        // Checked when the nested object closes, in its own declared order.
        {R"({"id":"x","targetWorkload":{}})", "missing field `host` at line 1 column 29"},
        {R"({"id":"x","targetWorkload":{"host":"h"}})", "missing field `port` at line 1 column 39"},
        {R"({"id":"x","targetWorkload":{"host":"h","port":1},"errors":[{"severity":"Info"}]})",
         "missing field `message` at line 1 column 78"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_text(c.text), c.error) << c.text;
}

TEST(JsonRecordRead, ArrayForms) {
    auto w = from_text<Workload>(R"(["a","b"])");
    ASSERT_TRUE(w) << w.error().text();
    EXPECT_EQ(*w->id, "a");
    EXPECT_EQ(*w->name, "b");
    EXPECT_FALSE(w->tls);

    auto e = from_text<Endpoint>(R"([null,"h",1])");  // the two defaulted fields left off
    ASSERT_TRUE(e) << e.error().text();
    EXPECT_FALSE(e->application_protocol);
    EXPECT_EQ(e->mode, Mode::Full);

    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {R"(["a"])", "invalid length 1, expected struct Workload with 3 elements at line 1 column 5"},
        {R"([])", "invalid length 0, expected struct Workload with 3 elements at line 1 column 2"},
        {R"(["a","b",true,1,2])", "invalid length 5, expected struct Workload with 3 elements at line 1 column 18"},
    };
    for (const auto& c : cases) {
        auto r = from_text<Workload>(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().text(), c.error);
        EXPECT_EQ(r.error().kind(), ErrorKind::InvalidLength);
    }
    EXPECT_EQ(from_text<Endpoint>(R"([null,"h"])").error().message(),
              "invalid length 2, expected struct Endpoint with 5 elements");
}

TEST(JsonRecordRead, ArrayFormGivesTheSameRecordAsTheObjectForm) {
    auto as_object = from_text<Directive>(
        R"({"id":"i","resourceSetId":"r","client":{"id":"c"},"targetWorkload":["p","h",80,true,"none"],)"
        R"("errors":[["m","warning"]],"match":{"a":"b"},"data":[1,{"z":1,"a":2}]})");
    auto as_array = from_text<Directive>(
        R"(["i","r",["c",null],[ "p","h",80,true,"none"],[{"message":"m","severity":{"Warning":null}}],{"a":"b"},[1,{"a":2,"z":1}]])");
    ASSERT_TRUE(as_object) << as_object.error().text();
    ASSERT_TRUE(as_array) << as_array.error().text();
    EXPECT_EQ(to_text(*as_object), to_text(*as_array));
    EXPECT_EQ(as_array->errors->at(0).severity, Severity::Warning);
}

TEST(JsonRecordRead, WrongTypesNameTheKindButNeverQuoteAString) {
    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {R"({"host":"h","port":"443"})", "invalid type: string, expected u16 at line 1 column 24"},
        {R"({"host":"h","port":65536})", "invalid value: integer `65536`, expected u16 at line 1 column 24"},
        {R"({"host":"h","port":-1})", "invalid value: integer `-1`, expected u16 at line 1 column 21"},
        {R"({"host":"h","port":443.0})", "invalid type: floating point `443.0`, expected u16 at line 1 column 24"},
        {R"({"host":"h","port":4.43e2})", "invalid type: floating point `4.43e2`, expected u16 at line 1 column 25"},
        {R"({"host":"h","port":null})", "invalid type: null, expected u16 at line 1 column 23"},
        {R"({"host":"secret-token","port":1,"tls":"yes"})",
         "invalid type: string, expected a boolean at line 1 column 43"},
        {R"({"host":["h"],"port":1})", "invalid type: sequence, expected a string at line 1 column 9"},
        {R"({"host":1.5,"port":1})", "invalid type: floating point `1.5`, expected a string at line 1 column 11"},
        {R"("endpoint")", "invalid type: string, expected struct Endpoint at line 1 column 10"},
        {R"(null)", "invalid type: null, expected struct Endpoint at line 1 column 4"},
    };
    for (const auto& c : cases) {
        auto r = from_text<Endpoint>(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().text(), c.error);
    }
    auto ok = from_text<Endpoint>(R"({"host":"h","port":0})");
    ASSERT_TRUE(ok);
    EXPECT_EQ(from_text<Endpoint>(R"({"host":"h","port":65535})")->port, 65535);
}

TEST(JsonRecordRead, EnumerationsByName) {
    for (const char* s : {R"("warning")", R"("Warning")", R"({"warning":null})", R"( { "Warning" : null } )"}) {
        auto v = from_text<Severity>(s);
        ASSERT_TRUE(v) << s << ": " << v.error().text();
        EXPECT_EQ(*v, Severity::Warning);
    }
    auto bad = from_text<Severity>(R"("WARNING")");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), ErrorKind::UnknownVariant);
    EXPECT_EQ(bad.error().text(),
              "unknown variant, expected one of `Info`, `info`, `Warning`, `warning`, `Error`, `error` "
              "at line 1 column 9");
    EXPECT_EQ(from_text<Mode>(R"("Full")").error().message(), "unknown variant, expected `full` or `none`");
    // Without an expectation text, other JSON values get the plain syntax error.
    EXPECT_EQ(from_text<Mode>("null").error().text(), "expected value at line 1 column 1");
    EXPECT_EQ(from_text<Mode>("5").error().message(), "expected value");
    EXPECT_EQ(from_text<Mode>(R"({"full":1})").error().message(), "invalid type: integer `1`, expected unit variant");
    EXPECT_EQ(from_text<Mode>(R"({"full":null,"none":null})").error().message(), "expected `}`");
    EXPECT_EQ(from_text<Mode>(R"({})").error().message(), "expected value");
}

TEST(JsonRecordRead, WholeTextHoldsExactlyOneValue) {
    EXPECT_TRUE(from_text<Workload>(" \t\r\n{}\n "));
    EXPECT_EQ(from_text<Workload>("").error().text(), "EOF while parsing a value at line 1 column 0");
    EXPECT_EQ(from_text<Workload>("  ").error().kind(), ErrorKind::Eof);
    EXPECT_EQ(from_text<Workload>("{} x").error().text(), "trailing characters at line 1 column 4");
    EXPECT_EQ(from_text<Workload>("{}{}").error().kind(), ErrorKind::Trailing);
    // An unknown member must still be well-formed.
    EXPECT_EQ(from_text<Workload>(R"({"x":[1,}])").error().kind(), ErrorKind::Syntax);
}

TEST(JsonRecordRead, PositionsCountLinesAndColumns) {
    auto r = from_text<Directive>("{\n  \"id\": \"x\",\n  \"targetWorkload\": {\n    \"host\": \"h\",\n    \"port\": true\n  }\n}");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "invalid type: boolean `true`, expected u16 at line 5 column 16");
    EXPECT_EQ(r.error().position(), (Position{5, 16}));
    auto eof = from_text<Directive>("{\n  \"id\": \"x\",\n");
    EXPECT_EQ(eof.error().text(), "EOF while parsing a value at line 3 column 0");
}

// Both sources must accept and reject the same inputs, with the same error
// messages (positions exist only for text).
TEST(JsonRecordRead, TextAndValueGiveTheSameResult) {
    const char* inputs[] = {
        R"({"id":"a","targetWorkload":{"host":"h","port":1,"mode":{"none":null}},"x":[[[]]]})",
        R"(["a",null,null,[null,"h",2],null,{},null])",
        R"({"id":"a","targetWorkload":{"host":"h","port":"1"}})",
        R"({"id":"a","targetWorkload":{"host":"h","port":70000}})",
        R"({"id":"a","targetWorkload":{"host":"h","port":1,"mode":"FULL"}})",
        R"({"id":"a","targetWorkload":{"host":"h"}})",
        R"({"id":"a"})",
        R"(["a",null,null])",
        R"(["a",null,null,[null,"h",2],null,{},null,1])",
        R"({"id":"a","targetWorkload":{"host":"h","port":1},"errors":[{"message":"m","severity":"no"}]})",
        R"({"id":"a","targetWorkload":{"host":"h","port":1},"client":{"tls":"true"}})",
        R"({"id":"a","targetWorkload":{"host":"h","port":1},"match":{"k":1}})",
        R"(17)",
    };
    for (const char* in : inputs) {
        auto from_txt = from_text<Directive>(in);
        auto tree = parse(in);
        ASSERT_TRUE(tree) << in;
        auto from_val = from_value<Directive>(*tree);
        ASSERT_EQ(bool(from_txt), bool(from_val)) << in;
        if (from_txt) {
            EXPECT_EQ(to_text(*from_txt), to_text(*from_val)) << in;
        } else {
            EXPECT_EQ(from_txt.error().kind(), from_val.error().kind()) << in;
            EXPECT_EQ(from_txt.error().message(), from_val.error().message()) << in;
            EXPECT_TRUE(from_txt.error().position()) << in;
            EXPECT_FALSE(from_val.error().position()) << in;
        }
    }
}

}  // namespace
}  // namespace velder::json::test
