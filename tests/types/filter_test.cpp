#include <gtest/gtest.h>

#include <string>

#include "json/json.hpp"
#include "types/filter.hpp"
#include "types/filter_body.hpp"
#include "types/filter_reference.hpp"

namespace velder::types {
namespace {

TEST(InjectAction, ExactLowerCaseTexts) {
    EXPECT_EQ(parse_inject_action("replace"), InjectAction::Replace);
    EXPECT_EQ(parse_inject_action("delete"), InjectAction::Delete);
    for (const char* bad : {"Replace", " replace", "", "DELETE"}) {
        auto r = parse_inject_action(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error(), "Invalid inject action: '" + std::string(bad) + "'");
    }
    EXPECT_EQ(format_inject_action(InjectAction::Delete), "delete");
}

TEST(FilterConversion, HeaderAndQueryEntries) {
    auto h = header_filter_from_map({{"action", "replace"}, {"Authorization", "Bearer $CREDENTIAL"}});
    ASSERT_TRUE(h);
    EXPECT_EQ(*h, (HeaderFilter{"Authorization", "Bearer $CREDENTIAL", InjectAction::Replace}));
    // "path" is just a header name here.
    auto p = header_filter_from_map({{"action", "delete"}, {"path", "x"}});
    ASSERT_TRUE(p);
    EXPECT_EQ(p->field_name, "path");

    struct Case {
        FilterMap map;
        const char* header_error;
        const char* query_error;
    };
    const Case cases[] = {
        {{{"action", "replace"}}, "Filter has the wrong number of fields, expected 2, found 1",
         "Filter has the wrong number of fields, expected 2, found 1"},
        {{{"action", "replace"}, {"a", "1"}, {"b", "2"}}, "Filter has the wrong number of fields, expected 2, found 3",
         "Filter has the wrong number of fields, expected 2, found 3"},
        {{{"a", "1"}, {"b", "2"}}, "HeaderFilter is missing 'action' field", "QueryParamFilter is missing 'action' field"},
        {{{"action", "Replace"}, {"a", "1"}}, "Invalid inject action: 'Replace'", "Invalid inject action: 'Replace'"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(header_filter_from_map(c.map).error(), c.header_error);
        EXPECT_EQ(query_param_filter_from_map(c.map).error(), c.query_error);
    }
}

TEST(FilterConversion, BodyEntries) {
    struct Case {
        FilterMap map;
        std::optional<BodyFilter> filter;
        const char* error;
    };
    const Case cases[] = {
        {{{"action", "replace"}, {"path", "data.user"}, {"value", "$U"}},
         BodyFilter{"$U", InjectAction::Replace, "data.user"}, ""},
        {{{"action", "delete"}, {"path", "a"}, {"value", "v"}}, BodyFilter{std::nullopt, InjectAction::Delete, "a"}, ""},
        {{{"action", "delete"}, {"path", "a"}, {"other", "v"}}, BodyFilter{std::nullopt, InjectAction::Delete, "a"}, ""},
        {{{"action", "delete"}, {"path", "a"}}, BodyFilter{std::nullopt, InjectAction::Delete, "a"}, ""},
        {{{"action", "replace"}, {"path", "a"}, {"other", "v"}}, std::nullopt, "BodyFilter is missing 'value' field"},
        {{{"action", "replace"}, {"value", "v"}}, std::nullopt, "BodyFilter is missing 'path' field"},
        {{{"path", "a"}, {"value", "v"}}, std::nullopt, "BodyFilter is missing 'action' field"},
        {{{"action", "x"}, {"value", "v"}}, std::nullopt, "Invalid inject action: 'x'"},
        {{{"action", "delete"}}, std::nullopt, "Filter has the wrong number of fields, expected 2-3, found 1"},
        {{{"action", "delete"}, {"path", "a"}, {"value", "v"}, {"x", "y"}}, std::nullopt,
         "Filter has the wrong number of fields, expected 2-3, found 4"},
    };
    for (const auto& c : cases) {
        auto r = body_filter_from_map(c.map);
        if (c.filter) {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(*r, *c.filter);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.error);
        }
    }
}

TEST(FilterConversion, BackToTheWireForm) {
    const FilterMap header{{"action", "replace"}, {"X-Key", "$K"}};
    EXPECT_EQ(header_filter_to_map(*header_filter_from_map(header)), header);
    const FilterMap query{{"action", "delete"}, {"page", "1"}};
    EXPECT_EQ(header_filter_to_map(*query_param_filter_from_map(query)), query);
    const FilterMap body{{"action", "replace"}, {"path", "a.b"}, {"value", "v"}};
    EXPECT_EQ(body_filter_to_map(*body_filter_from_map(body)), body);
    // A delete entry drops its value on the way in.
    EXPECT_EQ(body_filter_to_map(*body_filter_from_map({{"action", "delete"}, {"path", "a"}, {"value", "v"}})),
              (FilterMap{{"action", "delete"}, {"path", "a"}}));
}

TEST(FilterJson, ReadsTheWireFormWithLaterDuplicatesWinning) {
    // Two "action" members count once: the map has two entries.
    auto h = json::from_text<HeaderFilter>(R"({"action":"delete","X":"1","action":"replace"})");
    ASSERT_TRUE(h) << h.error().text();
    EXPECT_EQ(*h, (HeaderFilter{"X", "1", InjectAction::Replace}));

    auto bad = json::from_text<HeaderFilter>(R"({"action":"replace","X":1})");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), json::ErrorKind::InvalidType);
    auto conv = json::from_text<BodyFilter>("{\n\"action\":\"replace\",\"path\":\"a\"}");
    ASSERT_FALSE(conv);
    EXPECT_EQ(conv.error().text(), "BodyFilter is missing 'value' field at line 2 column 30");
}

TEST(FilterJson, DebugFormsHideValues) {
    EXPECT_EQ(json::debug_text(HeaderFilter{"Authorization", "Bearer abc", InjectAction::Replace}),
              R"(HeaderFilter { field_name: "Authorization", field_value: ***REDACTED***, action: Replace })");
    EXPECT_EQ(json::debug_text(QueryParamFilter{"key", "abc", InjectAction::Delete}),
              R"(QueryParamFilter { param_name: "key", param_value: ***REDACTED***, action: Delete })");
    EXPECT_EQ(json::debug_text(BodyFilter{"pw", InjectAction::Replace, "data.password"}),
              R"(BodyFilter { value: Some(***REDACTED***), action: Replace, path: "data.password" })");
}

TEST(CredentialReference, FindsTheFirstNameAsAWholeWordRun) {
    struct Case {
        const char* text;
        std::optional<std::string> name;
    };
    const Case cases[] = {
        {"Bearer $CREDENTIAL", "CREDENTIAL"},
        {"$A_1-x", "A_1"},
        {"$$X", "X"},
        {"$", std::nullopt},
        {"$ X", std::nullopt},
        {"no reference", std::nullopt},
        {"Basic $USER:$PASS", "USER"},
        {"x$\xC3\xA9t\xC3\xA9.", "\xC3\xA9t\xC3\xA9"},
        {"\xE2\x82\xAC$KEY", "KEY"},  // a multi-byte character before the reference
    };
    for (const auto& c : cases) EXPECT_EQ(first_variable_reference(c.text), c.name) << c.text;
}

TEST(CredentialReference, ReplacementIsLiteralAtEveryReference) {
    EXPECT_EQ(replace_variable_references("Basic $USER:$PASS", "C"), "Basic C:C");
    // "$" in a credential is not a template character.
    EXPECT_EQ(replace_variable_references("$PW", "pa$$w0rd"), "pa$$w0rd");
    EXPECT_EQ(replace_variable_references("x$A y", "ab$1cd$0"), "xab$1cd$0 y");
    EXPECT_EQ(replace_variable_references("no refs $", "C"), "no refs $");
}

TEST(CredentialReference, FilterReferencesAndResolution) {
    HeaderFilter h{"Authorization", "Bearer $CREDENTIAL", InjectAction::Replace};
    auto ref = header_filter_variable_ref(h);
    ASSERT_TRUE(ref);
    EXPECT_TRUE(std::holds_alternative<HeaderFilter*>(ref->filter));
    EXPECT_EQ(filter_variable_name(*ref), "CREDENTIAL");
    resolve_filter_value(*ref, "tok");
    EXPECT_EQ(h.field_value, "Bearer tok");

    QueryParamFilter q{"k", "$KEY", InjectAction::Replace};
    EXPECT_EQ(header_filter_variable_name(q), "KEY");
    auto qref = query_param_filter_variable_ref(q);
    ASSERT_TRUE(qref);
    resolve_filter_value(*qref, "v");
    EXPECT_EQ(q.param_value, "v");

    HeaderFilter literal{"X", "plain", InjectAction::Replace};
    EXPECT_FALSE(header_filter_variable_ref(literal));
    BodyFilter no_value{std::nullopt, InjectAction::Delete, "a"};
    EXPECT_FALSE(body_filter_variable_ref(no_value));
    EXPECT_EQ(body_filter_variable_name(no_value), std::nullopt);
    BodyFilter body{"$PW", InjectAction::Replace, "a"};
    auto bref = body_filter_variable_ref(body);
    ASSERT_TRUE(bref);
    resolve_filter_value(*bref, "p");
    EXPECT_EQ(body.value, "p");

    EXPECT_TRUE(is_proxy_prefixed_name("PROXY_TOKEN"));
    EXPECT_FALSE(is_proxy_prefixed_name("proxy_TOKEN"));
    EXPECT_FALSE(is_proxy_prefixed_name("PROXY"));
}

VelderDirectiveFiltersInjectHTTP spec_with(MatchFilter match, std::vector<BodyFilter> body) {
    VelderDirectiveFiltersInjectHTTP s;
    s.match_filter = std::move(match);
    s.body_filters = std::move(body);
    return s;
}

TEST(BodyFiltersForPath, MatchRestrictsByExactPath) {
    const std::vector<BodyFilter> body{{"$U", InjectAction::Replace, "data.u"}};
    const auto restricted = spec_with({{"type", "path"}, {"value", "/login"}}, body);
    EXPECT_EQ(body_filters_for_path(restricted, "/login"), body);
    EXPECT_EQ(body_filters_for_path(restricted, "/login/"), std::nullopt);
    EXPECT_EQ(body_filters_for_path(restricted, "/LOGIN"), std::nullopt);
    // No restriction without both entries or with another type.
    EXPECT_EQ(body_filters_for_path(spec_with({{"type", "regex"}, {"value", "/login"}}, body), "/x"), body);
    EXPECT_EQ(body_filters_for_path(spec_with({{"type", "path"}}, body), "/x"), body);
    EXPECT_EQ(body_filters_for_path(spec_with({}, body), "/x"), body);
    EXPECT_EQ(body_filters_for_path(spec_with({}, {}), "/x"), std::nullopt);
}

json::Value doc(std::string_view text) { return *json::parse(text); }

TEST(ApplyBodyFilter, DottedPathsAsJsonPointers) {
    struct Case {
        const char* name;
        BodyFilter filter;
        const char* before;
        const char* after;
    };
    const Case cases[] = {
        {"replace keeps siblings", {"v", InjectAction::Replace, "data.LOGIN_NAME"},
         R"({"data":{"LOGIN_NAME":"old","N":5}})", R"({"data":{"LOGIN_NAME":"v","N":5}})"},
        {"replace adds a member", {"v", InjectAction::Replace, "data.NEW"}, R"({"data":{}})", R"({"data":{"NEW":"v"}})"},
        {"replace any type", {"v", InjectAction::Replace, "a"}, R"({"a":{"x":1}})", R"({"a":"v"})"},
        {"missing parent", {"v", InjectAction::Replace, "missing.x"}, R"({"data":{}})", R"({"data":{}})"},
        {"parent not an object", {"v", InjectAction::Replace, "data.x"}, R"({"data":"s"})", R"({"data":"s"})"},
        {"top-level array", {"v", InjectAction::Replace, "token"}, R"([{}])", R"([{}])"},
        {"array index", {"v", InjectAction::Replace, "0.token"}, R"([{}])", R"([{"token":"v"}])"},
        {"leading zero index", {"v", InjectAction::Replace, "00.token"}, R"([{}])", R"([{}])"},
        {"index out of range", {"v", InjectAction::Replace, "1.token"}, R"([{}])", R"([{}])"},
        {"empty member name", {"v", InjectAction::Replace, "a."}, R"({"a":{}})", R"({"a":{"":"v"}})"},
        {"slash splits further", {"v", InjectAction::Replace, "a/b.c"}, R"({"a":{"b":{}}})",
         R"({"a":{"b":{"c":"v"}}})"},
        {"escaped tokens", {"v", InjectAction::Replace, "a~1b~0.c"}, R"({"a/b~":{}})", R"({"a/b~":{"c":"v"}})"},
        {"key used unescaped", {"v", InjectAction::Replace, "a.x~1y"}, R"({"a":{}})", R"({"a":{"x~1y":"v"}})"},
        {"delete", {std::nullopt, InjectAction::Delete, "a.b"}, R"({"a":{"b":1,"c":2}})", R"({"a":{"c":2}})"},
        {"delete missing", {std::nullopt, InjectAction::Delete, "a.z"}, R"({"a":{"b":1}})", R"({"a":{"b":1}})"},
    };
    for (const auto& c : cases) {
        json::Value d = doc(c.before);
        ASSERT_TRUE(apply_body_filter(c.filter, d)) << c.name;
        EXPECT_EQ(json::to_text(d), c.after) << c.name;
    }
}

TEST(ApplyBodyFilter, ReplaceWithoutValueFailsFirst) {
    json::Value d = doc(R"({"a":1})");
    auto r = apply_body_filter(BodyFilter{std::nullopt, InjectAction::Replace, "a"}, d);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Body filter is missing its value field");
    EXPECT_EQ(json::to_text(d), R"({"a":1})");
    EXPECT_EQ(dotted_path_to_pointer("a.b.c"), "/a/b/c");
    EXPECT_EQ(dotted_path_to_pointer(""), "");
}

}  // namespace
}  // namespace velder::types
