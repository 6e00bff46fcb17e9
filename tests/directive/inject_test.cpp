#include <gtest/gtest.h>

#include <string>

#include "directive/inject.hpp"
#include "json/json.hpp"

namespace velder::directive {
namespace {

json::Result<VelderDirectiveFilters> read(const std::string& inject) {
    return json::from_text<VelderDirectiveFilters>(R"({"inject":)" + inject + "}");
}

TEST(InjectSection, EachProtocolGivesItsPayload) {
    struct Case {
        const char* inject;
        InjectProtocol protocol;
    };
    const Case cases[] = {
        {R"({"http":{}})", InjectProtocol::Http},
        {R"({"snowflake":{"match":{"type":"path","value":"/session/v1/login-request"}}})", InjectProtocol::Snowflake},
        {R"({"postgres":{"username":"$USERNAME","password":"$PASSWORD"}})", InjectProtocol::Postgres},
        {R"({"redshift":{"password":"$CREDENTIAL"}})", InjectProtocol::Redshift},
        {R"({"mysql":["u","p"]})", InjectProtocol::Mysql},
        {R"({"redis":{"username":null,"password":"p","other":1}})", InjectProtocol::Redis},
    };
    for (const auto& c : cases) {
        auto f = read(c.inject);
        ASSERT_TRUE(f) << c.inject << ": " << f.error().text();
        EXPECT_EQ(f->inject.protocol(), c.protocol) << c.inject;
        const bool http = inject_protocol_is_http(c.protocol);
        EXPECT_EQ(f->inject.http_spec() != nullptr, http) << c.inject;
        EXPECT_EQ(f->inject.username_password() != nullptr, !http) << c.inject;
        EXPECT_EQ(http_inject_filters(f->inject).has_value(), http) << c.inject;
    }
    auto array_form = json::from_text<VelderDirectiveFilters>(R"([{"mysql":{"password":"p"}}])");
    ASSERT_TRUE(array_form) << array_form.error().text();
    EXPECT_EQ(array_form->inject.protocol(), InjectProtocol::Mysql);

    auto redis = read(R"({"redis":{"password":"p"}})");
    ASSERT_TRUE(redis);
    EXPECT_EQ(*redis->inject.username_password(), (VelderDirectiveFiltersInjectUsernamePassword{std::nullopt, "p"}));
}

TEST(InjectSection, Rejections) {
    struct Case {
        std::string text;
        std::string error;
    };
    const std::string unknown =
        "unknown variant, expected one of `http`, `postgres`, `redshift`, `mysql`, `redis`, `snowflake`";
    const Case cases[] = {
        {"{}", "missing field `inject` at line 1 column 2"},
        {R"({"inject":{"HTTP":{}}})", unknown + " at line 1 column 18"},
        {R"({"inject":{"Http":{}}})", unknown + " at line 1 column 18"},
        {R"({"inject":"http"})", "invalid type: unit variant, expected newtype variant at line 1 column 16"},
        {R"({"inject":"ftp"})", unknown + " at line 1 column 15"},
        {R"({"inject":{}})", "expected value at line 1 column 12"},
        {R"({"inject":{"http":{},"mysql":{"password":"p"}}})", "expected `}` at line 1 column 29"},
        {R"({"inject":null})", "invalid type: null, expected enum VelderDirectiveFiltersInject at line 1 column 14"},
        {R"({"inject":["http"]})", "invalid type: sequence, expected enum VelderDirectiveFiltersInject at line 1 column 11"},
        {R"({"inject":{"mysql":{"username":"u"}}})", "missing field `password` at line 1 column 35"},
        {R"({"inject":{"mysql":{"password":null}}})", "invalid type: null, expected a string at line 1 column 35"},
        {R"({"inject":{"mysql":{"password":"a","password":"b"}}})", "duplicate field `password` at line 1 column 46"},
        {R"({"inject":{"mysql":["p"]}})",
         "invalid length 1, expected struct VelderDirectiveFiltersInjectUsernamePassword with 2 elements at line 1 "
         "column 24"},
        {R"({"inject":{"http":{}},"inject":{"http":{}}})", "duplicate field `inject` at line 1 column 31"},
        {R"({"inject":{"http":{"headers":[{"action":"Replace","Authorization":"x"}]}}})",
         "Invalid inject action: 'Replace' at line 1 column 70"},
        {R"({"inject":{"http":{"headers":null}}})", "invalid type: null, expected a sequence at line 1 column 33"},
    };
    for (const auto& c : cases) {
        auto r = json::from_text<VelderDirectiveFilters>(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().text(), c.error) << c.text;
    }
    // Unknown members are skipped in the records, but "Headers" is not "headers".
    auto skipped = read(R"({"http":{"Headers":[1],"x":{}}})");
    ASSERT_TRUE(skipped) << skipped.error().text();
    EXPECT_TRUE(skipped->inject.http_spec()->header_filters.empty());
}

TEST(InjectSection, HttpInjectFiltersIsAnIndependentCopy) {
    auto f = read(R"({"http":{"headers":[{"action":"replace","Authorization":"Bearer $CREDENTIAL"}]}})");
    ASSERT_TRUE(f);
    auto copy = http_inject_filters(f->inject);
    ASSERT_TRUE(copy);
    copy->header_filters[0].field_value = "Bearer secret";
    copy->body_filters.push_back({"x", types::InjectAction::Replace, "a"});
    auto again = http_inject_filters(f->inject);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->header_filters[0].field_value, "Bearer $CREDENTIAL");
    EXPECT_TRUE(again->body_filters.empty());
}

TEST(InjectSection, DebugFormRedactsUserNameAndPassword) {
    auto f = read(R"({"postgres":{"username":"admin","password":"hunter2"}})");
    ASSERT_TRUE(f);
    EXPECT_EQ(json::debug_text(*f),
              "VelderDirectiveFilters { inject: Postgres(VelderDirectiveFiltersInjectUsernamePassword { username: "
              "***REDACTED***, password: ***REDACTED*** }) }");
}

}  // namespace
}  // namespace velder::directive
