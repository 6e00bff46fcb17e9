#include <gtest/gtest.h>

#include <string>

#include "directive/directive.hpp"
#include "json/json.hpp"

namespace velder::directive {
namespace {

using Endpoint = VelderDirectiveServerWorkloadServiceEndpoint;
using Workload = VelderDirectiveServerWorkload;

const std::string kEndpoint = R"("transportProtocol":"TCP","host":"db","port":5432)";

TEST(ServiceEndpoint, FieldRules) {
    struct Case {
        std::string text;
        std::optional<Endpoint> expected;  // none: rejected with `error`
        std::string error;
    };
    const Endpoint base{std::nullopt, "TCP", "db", 5432, false, TlsCertificateVerificationMode::FullVerification};
    auto with = [&](auto change) {
        Endpoint e = base;
        change(e);
        return e;
    };
    const Case cases[] = {
        {"{" + kEndpoint + "}", base, ""},
        {"{" + kEndpoint + R"(,"tls":null,"applicationProtocol":null})", base, ""},
        {"{" + kEndpoint + R"(,"tls":true,"applicationProtocol":"http"})",
         with([](Endpoint& e) { e.tls = true, e.application_protocol = "http"; }), ""},
        {"{" + kEndpoint + R"(,"tlsCertificateVerificationMode":{"noVerification":null}})",
         with([](Endpoint& e) { e.tls_certificate_verification_mode = TlsCertificateVerificationMode::NoVerification; }),
         ""},
        {R"({"transportProtocol":"","host":"","port":0})", Endpoint{std::nullopt, "", "", 0, false, {}}, ""},
        {R"({"transportProtocol":"TCP","host":"db","port":65535})", with([](Endpoint& e) { e.port = 65535; }), ""},
        {R"([null,"TCP","db",5432])", base, ""},
        {R"(["MySQL","TCP","db",5432,true,"noVerification"])",
         with([](Endpoint& e) {
             e.application_protocol = "MySQL", e.tls = true,
             e.tls_certificate_verification_mode = TlsCertificateVerificationMode::NoVerification;
         }),
         ""},
        {R"({"transportProtocol":"TCP","host":"db","port":65536})", std::nullopt,
         "invalid value: integer `65536`, expected u16 at line 1 column 51"},
        {R"({"transportProtocol":"TCP","host":"db","port":-1})", std::nullopt,
         "invalid value: integer `-1`, expected u16 at line 1 column 48"},
        {R"({"transportProtocol":"TCP","host":"db","port":443.0})", std::nullopt,
         "invalid type: floating point `443.0`, expected u16 at line 1 column 51"},
        {R"({"transportProtocol":"TCP","host":"db","port":4.43e2})", std::nullopt,
         "invalid type: floating point `4.43e2`, expected u16 at line 1 column 52"},
        {R"({"transportProtocol":"TCP","host":"db","port":"443"})", std::nullopt,
         "invalid type: string, expected u16 at line 1 column 51"},
        {R"({"transportProtocol":"TCP","host":"db","port":null})", std::nullopt,
         "invalid type: null, expected u16 at line 1 column 50"},
        {"{" + kEndpoint + R"(,"tls":"yes"})", std::nullopt, "invalid type: string, expected a boolean at line 1 column 62"},
        {"{" + kEndpoint + R"(,"tlsCertificateVerificationMode":null})", std::nullopt,
         "expected value at line 1 column 85"},
        {"{" + kEndpoint + R"(,"tlsCertificateVerificationMode":"NoVerification"})", std::nullopt,
         "unknown variant, expected `fullVerification` or `noVerification` at line 1 column 100"},
        {R"({"host":"db","port":1})", std::nullopt, "missing field `transportProtocol` at line 1 column 22"},
        {R"({"transportProtocol":"TCP","Host":"db","port":1})", std::nullopt,
         "missing field `host` at line 1 column 48"},
        {R"({"transportProtocol":"TCP","host":null,"port":1})", std::nullopt,
         "invalid type: null, expected a string at line 1 column 38"},
        {"{" + kEndpoint + R"(,"host":"x"})", std::nullopt, "duplicate field `host` at line 1 column 58"},
        {R"([null,"TCP","db"])", std::nullopt,
         "invalid length 3, expected struct VelderDirectiveServerWorkloadServiceEndpoint with 6 elements at line 1 "
         "column 17"},
        {R"([null,"TCP","db",1,false,"fullVerification",1])", std::nullopt,
         "invalid length 7, expected struct VelderDirectiveServerWorkloadServiceEndpoint with 6 elements at line 1 "
         "column 46"},
        {"5", std::nullopt,
         "invalid type: integer `5`, expected struct VelderDirectiveServerWorkloadServiceEndpoint at line 1 column 1"},
    };
    for (const auto& c : cases) {
        auto r = json::from_text<Endpoint>(c.text);
        if (c.expected) {
            ASSERT_TRUE(r) << c.text << ": " << r.error().text();
            EXPECT_EQ(*r, *c.expected) << c.text;
        } else {
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error().text(), c.error) << c.text;
        }
    }
}

TEST(ServerWorkload, FieldRules) {
    const Workload forward_only{};
    struct Case {
        std::string text;
        std::string error;  // empty: reads as forward_only
    };
    const Case cases[] = {
        {R"({"action":"forward"})", ""},
        {R"({"action":{"forward":null}})", ""},
        {R"({"id":null,"name":null,"serviceEndpoint":null,"action":"forward","filters":null,"collect":null})", ""},
        {R"([null,null,null,"forward",null,null])", ""},
        {R"({"Action":"forward"})", "missing field `action` at line 1 column 20"},
        {R"({"action":null})", "expected value at line 1 column 11"},
        {R"({"action":"Forward"})", "unknown variant, expected `forward` at line 1 column 19"},
        {R"({"action":1})", "expected value at line 1 column 11"},
        {R"({"id":null,"id":"x","action":"forward"})", "duplicate field `id` at line 1 column 16"},
        {R"({"id":5,"action":"forward"})", "invalid type: integer `5`, expected a string at line 1 column 7"},
        {R"({"action":"forward","collect":{}})", "invalid type: map, expected a sequence at line 1 column 31"},
        {R"({"action":"forward","collect":[{"a":]})", "expected value at line 1 column 37"},
        {R"([null,null,null,"forward",null])",
         "invalid length 5, expected struct VelderDirectiveServerWorkload with 6 elements at line 1 column 31"},
        {R"(["a","b",null,"forward",null,null,null])",
         "invalid length 7, expected struct VelderDirectiveServerWorkload with 6 elements at line 1 column 39"},
    };
    for (const auto& c : cases) {
        auto r = json::from_text<Workload>(c.text);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << c.text << ": " << r.error().text();
            EXPECT_EQ(*r, forward_only) << c.text;
        } else {
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error().text(), c.error) << c.text;
        }
    }
    auto empty_collect = json::from_text<Workload>(R"({"action":"forward","collect":[]})");
    ASSERT_TRUE(empty_collect);
    ASSERT_TRUE(empty_collect->collect);
    EXPECT_TRUE(empty_collect->collect->empty());
}

}  // namespace
}  // namespace velder::directive
