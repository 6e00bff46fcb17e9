// The sample directives and their builders: the documents they give, that
// the directive reader accepts them, and the aborts on documents of the
// wrong shape.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <date/date.h>

#include "directive/directive.hpp"
#include "json/json.hpp"
#include "testing/abort_text.hpp"
#include "testing/abort.hpp"
#include "testing/directive/directive_fixtures.hpp"

namespace velder::testing {
namespace {

using Object = json::Value::Object;

std::string text(const json::Value& v) { return json::to_text(v); }

directive::VelderDirective read(const json::Value& doc) {
    auto d = directive::parse_velder_directive(text(doc));
    EXPECT_TRUE(d) << d.error().text() << "\n" << text(doc);
    return d ? std::move(*d) : directive::VelderDirective{};
}


std::chrono::sys_seconds instant(const json::Value& doc, const char* key) {
    std::istringstream in(doc.find(key)->as_string());
    std::chrono::sys_seconds t{};
    in >> date::parse("%FT%TZ", t);
    EXPECT_FALSE(in.fail()) << key;
    return t;
}

TEST(DirectiveFixtures, BaseDocumentInKeyOrder) {
    EXPECT_EQ(text(http_sample_directive()),
              R"({"clientWorkload":{"id":"53e710eb-e1b9-4cb0-a060-b917f43d91bb","name":"my_client_workload"},)"
              R"("expirationTime":"2021-12-17T18:18:56Z","id":"d86868a8-58de-4b52-b8c2-a68c2be906cf",)"
              R"("issuedAt":"2021-12-17T18:08:56Z","targetWorkload":{"action":"forward","filters":null,)"
              R"("id":"44753a8d-4423-476c-b3b8-a2472ac0ed65","name":"my_server_workload",)"
              R"("serviceEndpoint":{"applicationProtocol":"HTTP","host":"api.payments.example","port":443,)"
              R"("tls":true,"transportProtocol":"TCP"}},"version":"1.0.0"})");
}

// Every protocol sample, with the inject filters of its kind, is a directive
// the reader accepts; hosts are reserved names and the validity is ten minutes.
TEST(DirectiveFixtures, EverySampleReadsAsADirective) {
    struct Case {
        json::Value doc;
        const char* protocol;
        std::uint16_t port;
        std::vector<const json::Value*> injects;
    };
    const std::vector<Case> cases = {
        {postgres_sample_directive(), "Postgres", 5432, {&POSTGRES_INJECT(), &POSTGRES_CREDENTIAL_INJECT()}},
        {redis_sample_directive(), "Redis", 6379, {&REDIS_INJECT()}},
        {redshift_sample_directive(), "Redshift", 5439, {&REDSHIFT_INJECT(), &REDSHIFT_CREDENTIAL_INJECT()}},
        {mysql_sample_directive(), "MySQL", 3306, {&MYSQL_INJECT()}},
        {http_sample_directive(), "HTTP", 443,
         {&HTTP_BODY_INJECT(), &HTTP_HEADER_INJECT(), &HTTP_MATCHED_BODY_INJECT()}},
        {snowflake_sample_directive(), "Snowflake", 443, {&SNOWFLAKE_LOGIN_INJECT()}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.protocol);
        EXPECT_EQ(instant(c.doc, "expirationTime") - instant(c.doc, "issuedAt"), std::chrono::minutes(10));
        const auto d = read(c.doc);
        ASSERT_TRUE(d.server_workload.service_endpoint);
        const auto& endpoint = *d.server_workload.service_endpoint;
        EXPECT_EQ(endpoint.application_protocol, c.protocol);
        EXPECT_EQ(endpoint.port, c.port);
        EXPECT_TRUE(endpoint.host.ends_with(".example")) << endpoint.host;
        EXPECT_EQ(c.doc.find("targetWorkload")->find("serviceEndpoint")->as_object().size(), 5u);
        for (const json::Value* inject : c.injects) {
            const auto with = read(with_inject(c.doc, *inject));
            EXPECT_TRUE(with.server_workload.filters) << text(*inject);
        }
    }
}

TEST(DirectiveFixtures, InjectFiltersInWireForm) {
    EXPECT_EQ(text(HTTP_BODY_INJECT()),
              R"({"http":{"body":[{"action":"replace","path":"data.LOGIN_NAME","value":"$USERNAME"},)"
              R"({"action":"replace","path":"data.PASSWORD","value":"$PASSWORD"}],"contentType":"application/json"}})");
    EXPECT_EQ(text(HTTP_HEADER_INJECT()),
              R"({"http":{"headers":[{"Authorization":"Bearer $CREDENTIAL","action":"replace"}]}})");
    EXPECT_EQ(text(HTTP_MATCHED_BODY_INJECT().find("http")->as_object().at("match")),
              R"({"type":"path","value":"/test/path/http_filter"})");
    EXPECT_EQ(text(SNOWFLAKE_LOGIN_INJECT()),
              R"({"snowflake":{"body":[{"action":"replace","path":"data.user","value":"user_after"},)"
              R"({"action":"replace","path":"data.password","value":"plume_zenithx9"}],)"
              R"("match":{"type":"path","value":"/session/v1/login-request"}}})");
    EXPECT_EQ(text(REDIS_INJECT()), R"({"redis":{"password":"$PASSWORD","username":"$USERNAME"}})");
    EXPECT_EQ(text(REDSHIFT_CREDENTIAL_INJECT()), R"({"redshift":{"password":"$CREDENTIAL"}})");
}

TEST(DirectiveFixtures, WithInjectReplacesTheFiltersAndCopiesTheValue) {
    const std::string before = text(POSTGRES_CREDENTIAL_INJECT());
    auto doc = with_inject(postgres_sample_directive(), POSTGRES_INJECT());
    doc = with_inject(std::move(doc), POSTGRES_CREDENTIAL_INJECT());
    EXPECT_EQ(text(*doc.find("targetWorkload")->find("filters")), R"({"inject":{"postgres":{"password":"$CREDENTIAL"}}})");
    doc.find("targetWorkload")->find("filters")->find("inject")->as_object().clear();
    EXPECT_EQ(text(POSTGRES_CREDENTIAL_INJECT()), before);
}

TEST(DirectiveFixtures, BuildersChangeOnlyTheirMember) {
    auto target = [](const json::Value& doc) { return text(*doc.find("targetWorkload")); };

    auto doc = with_server_workload(redis_sample_directive(), std::nullopt, std::nullopt);
    EXPECT_TRUE(doc.find("targetWorkload")->find("id")->is_null());
    EXPECT_TRUE(doc.find("targetWorkload")->find("name")->is_null());
    EXPECT_EQ(doc.find("targetWorkload")->find("action")->as_string(), "forward");
    EXPECT_TRUE(doc.find("targetWorkload")->find("serviceEndpoint")->is_object());

    EXPECT_EQ(target(with_action(with_forward_only_target(redis_sample_directive()), "deny")), R"({"action":"deny"})");

    doc = with_error(mysql_sample_directive(), "policy warning", "warning");
    doc = with_client_tls(std::move(doc));
    doc = with_zarv_functions(std::move(doc), json::Value::Array{});
    doc = with_agent(std::move(doc), Object{{"collect", json::Value::Array{}}});
    const auto d = read(doc);
    ASSERT_TRUE(d.error);
    EXPECT_EQ(d.error->message, "policy warning");
    EXPECT_EQ(d.error->severity, directive::EventSeverity::Warning);
    ASSERT_TRUE(d.client_workload);
    EXPECT_TRUE(d.client_workload->tls);
    EXPECT_EQ(d.client_workload->name, "my_client_workload");
    EXPECT_TRUE(d.agent);
    EXPECT_EQ(d.zarv_functions, std::vector<types::ZarvFunction>{});
    EXPECT_EQ(d.server_workload.name, "my_server_workload");
    doc = with_service_endpoint(std::move(doc), Object{{"host", "other.mysql.example"}});
    EXPECT_EQ(text(*doc.find("targetWorkload")->find("serviceEndpoint")), R"({"host":"other.mysql.example"})");
    EXPECT_EQ(doc.find("targetWorkload")->find("name")->as_string(), "my_server_workload");

    doc = with_client_workload(http_sample_directive(), Object{{"id", "cw"}});
    EXPECT_EQ(text(*doc.find("clientWorkload")), R"({"id":"cw"})");
    doc = without_client_workload(std::move(doc));
    ASSERT_NE(doc.find("clientWorkload"), nullptr);
    EXPECT_TRUE(doc.find("clientWorkload")->is_null());
    EXPECT_FALSE(read(doc).client_workload);

    EXPECT_EQ(text(with_agent(json::Value(), "a")), R"({"agent":"a"})");
}

TEST(DirectiveFixtures, WrongShapesAbort) {
    const json::Value array = json::Value::Array{};
    const std::vector<std::function<void()>> not_objects = {
        [&] { with_action(array, "forward"); },
        [&] { with_error(array, "m", "info"); },
        [&] { with_client_workload(array, nullptr); },
        [&] { with_server_workload(array, "i", "n"); },
        [&] { with_service_endpoint(array, nullptr); },
        [&] { with_zarv_functions(array, nullptr); },
        [&] { with_client_tls(array); },
        [&] { with_forward_only_target(array); },
        [&] { without_client_workload(array); },
        [&] { with_inject(array, POSTGRES_INJECT()); },
        [&] { with_error(json::Value(), "m", "info"); },
    };
    for (const auto& build : not_objects) EXPECT_NE(abort_text(build), "");

    const json::Value no_target = Object{{"version", "1.0.0"}};
    EXPECT_EQ(abort_text([&] { with_action(no_target, "forward"); }), "no entry found for key");
    EXPECT_EQ(abort_text([&] { with_server_workload(no_target, "i", "n"); }), "no entry found for key");
    EXPECT_EQ(abort_text([&] { with_service_endpoint(no_target, nullptr); }), "no entry found for key");
    EXPECT_EQ(abort_text([&] { with_inject(no_target, POSTGRES_INJECT()); }), "no entry found for key");
    EXPECT_EQ(abort_text([&] { with_client_tls(no_target); }), "no entry found for key");
    EXPECT_NE(abort_text([] { with_client_tls(without_client_workload(http_sample_directive())); }), "");
    EXPECT_TRUE(abort_text([] { with_agent(json::Value("text"), nullptr); }).starts_with("cannot access key "));
}

}  // namespace
}  // namespace velder::testing
