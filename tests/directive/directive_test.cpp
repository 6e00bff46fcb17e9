#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "directive/directive.hpp"
#include "sample_directive.hpp"

namespace velder::directive {
namespace {

using test::kFullDirective;
using test::minimal_directive;

VelderDirective read(const std::string& text) {
    auto d = parse_velder_directive(text);
    EXPECT_TRUE(d) << d.error().text();
    return d ? std::move(*d) : VelderDirective{};
}

std::string error_of(const std::string& text) {
    auto d = parse_velder_directive(text);
    EXPECT_FALSE(d) << text;
    return d ? std::string() : d.error().text();
}

TEST(Directive, ReadsEveryKindOfRecord) {
    const VelderDirective d = read(kFullDirective);
    EXPECT_EQ(d.version, "1.0.0");
    EXPECT_EQ(directive_id(d), "d86868a8-58de-4b52-b8c2-a68c2be906cf");
    EXPECT_EQ(d.resource_set_id, "rs-7");
    ASSERT_TRUE(d.client_workload);
    EXPECT_EQ(d.client_workload->name, "my_client_workload");
    EXPECT_TRUE(d.client_workload->tls);

    const auto& target = d.server_workload;
    EXPECT_EQ(target.name, "my_server_workload");
    ASSERT_TRUE(target.service_endpoint);
    EXPECT_EQ(target.service_endpoint->tls_certificate_verification_mode,
              TlsCertificateVerificationMode::NoVerification);
    ASSERT_TRUE(target.filters);
    EXPECT_EQ(target.filters->inject.protocol(), InjectProtocol::Http);
    const auto* spec = target.filters->inject.http_spec();
    ASSERT_TRUE(spec);
    EXPECT_EQ(spec->header_filters.size(), 1u);
    EXPECT_EQ(spec->query_param_filters.size(), 1u);
    EXPECT_EQ(spec->body_filters.size(), 2u);
    ASSERT_TRUE(spec->signature);
    EXPECT_EQ(std::get<types::SignatureKindAws>(*spec->signature).version, types::AwsSignatureVersion::V4a);
    ASSERT_TRUE(target.collect);
    ASSERT_EQ(target.collect->size(), 1u);
    EXPECT_TRUE((*target.collect)[0].is_http());

    ASSERT_TRUE(d.error);
    EXPECT_EQ(d.error->severity, EventSeverity::Warning);
    ASSERT_TRUE(d.agent);
    ASSERT_EQ(d.agent->collect_requests.size(), 2u);
    EXPECT_TRUE(d.agent->collect_requests[0].is_k8s());
    EXPECT_TRUE(d.agent->collect_requests[1].is_unsupported());
    ASSERT_TRUE(d.zarv_functions);
    ASSERT_EQ(d.zarv_functions->size(), 1u);
    EXPECT_EQ((*d.zarv_functions)[0].credential.http_request_parts.host, "auth.example");

    EXPECT_EQ(directive_target_host(d), "api.example.com");
    EXPECT_EQ(directive_target_address(d), "api.example.com:443");

    // The same record from a buffered value.
    auto tree = json::parse(kFullDirective);
    ASSERT_TRUE(tree);
    auto from_value = parse_velder_directive_from_value(*tree);
    ASSERT_TRUE(from_value) << from_value.error().text();
    EXPECT_EQ(*from_value, d);
}

TEST(Directive, CopiesShareNothing) {
    auto original = std::make_unique<VelderDirective>(read(kFullDirective));
    const VelderDirective snapshot = read(kFullDirective);
    VelderDirective copy = clone_velder_directive(*original);
    EXPECT_EQ(copy, *original);
    original.reset();
    EXPECT_EQ(copy, snapshot);

    auto original2 = read(kFullDirective);
    {
        VelderDirective copy2 = clone_velder_directive(original2);
        copy2.server_workload.collect->clear();
        copy2.agent->collect_requests.clear();
        copy2.zarv_functions->clear();
    }
    EXPECT_EQ(original2, snapshot);

    auto ids = clone_directive_server_workload(&original2);
    ASSERT_TRUE(ids);
    EXPECT_EQ(ids->first, "44753a8d-4423-476c-b3b8-a2472ac0ed65");
    EXPECT_EQ(ids->second, "my_server_workload");
    EXPECT_FALSE(clone_directive_server_workload(nullptr));
}

TEST(Directive, MinimalDirectiveAndNulls) {
    const VelderDirective d = read(minimal_directive());
    EXPECT_FALSE(d.resource_set_id || d.client_workload || d.error || d.agent || d.zarv_functions);
    EXPECT_EQ(directive_target_host(d), std::nullopt);
    EXPECT_EQ(directive_target_address(d), std::nullopt);
    EXPECT_EQ(read(minimal_directive(
                  R"("resourceSetId":null,"clientWorkload":null,"error":null,"agent":null,"zarvFunctions":null)")),
              d);
    EXPECT_EQ(read(minimal_directive(R"("zarvFunctions":[])")).zarv_functions,
              std::optional<std::vector<types::ZarvFunction>>(std::vector<types::ZarvFunction>{}));
}

TEST(Directive, ArrayFormReadsLikeTheObjectForm) {
    const std::string ten =
        R"(["1.0.0","d1",null,"t0","t1",null,{"action":"forward"},null,null,null])";
    EXPECT_EQ(read(ten), read(minimal_directive()));
    EXPECT_EQ(error_of(R"(["1.0.0","d1",null,"t0","t1",null,{"action":"forward"},null,null])"),
              "invalid length 9, expected struct VelderDirective with 10 elements at line 1 column 65");
    EXPECT_EQ(error_of(R"(["1.0.0","d1",null,"t0","t1",null,{"action":"forward"},null,null,null,1])"),
              "invalid length 11, expected struct VelderDirective with 10 elements at line 1 column 72");
}

TEST(Directive, Rejections) {
    struct Case {
        std::string text;
        std::string error;
    };
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"null", "invalid type: null, expected struct VelderDirective at line 1 column 4"},
        {R"("x")", "invalid type: string, expected struct VelderDirective at line 1 column 3"},
        {minimal_directive() + " x", "trailing characters at line 1 column 107"},
        {R"({"id":"d1"})", "missing field `version` at line 1 column 11"},
        {R"({"version":"1","ID":"d1","issuedAt":"t","expirationTime":"t","targetWorkload":{"action":"forward"}})",
         "missing field `id` at line 1 column 99"},
        {R"({"version":"1","id":"d","issuedAt":"t","expirationTime":"t"})", "missing field `targetWorkload` at line 1 column 60"},
        {minimal_directive(R"("resourceSetId":null,"resourceSetId":"r")"), "duplicate field `resourceSetId` at line 1 column 142"},
        {minimal_directive(R"("version":"2")"), "duplicate field `version` at line 1 column 115"},
        {minimal_directive("", "null"), "invalid type: null, expected struct VelderDirectiveServerWorkload at line 1 column 88"},
        {R"({"version":1})", "invalid type: integer `1`, expected a string at line 1 column 12"},
        {R"({"version":null})", "invalid type: null, expected a string at line 1 column 15"},
        {minimal_directive(R"("clientWorkload":{"tls":"true"})"),
         "invalid type: string, expected a boolean at line 1 column 135"},
        {minimal_directive(R"("clientWorkload":["a"])"),
         "invalid length 1, expected struct ClientWorkload with 3 elements at line 1 column 127"},
        {minimal_directive(R"("error":{"message":"m"})"), "missing field `severity` at line 1 column 128"},
        {minimal_directive(R"("error":{"severity":"info"})"), "missing field `message` at line 1 column 132"},
        {minimal_directive(R"("error":{"message":"m","severity":"INFO"})"),
         "unknown variant, expected one of `Info`, `info`, `Warning`, `warning`, `Error`, `error` at line 1 column 145"},
        {minimal_directive(R"("error":["m","info",1])"),
         "invalid length 3, expected struct ErrorMessage with 2 elements at line 1 column 127"},
        {minimal_directive(R"("agent":{})"), "missing field `collect` at line 1 column 115"},
        {minimal_directive(R"("agent":{"collect":null})"), "invalid type: null, expected a sequence at line 1 column 128"},
        {minimal_directive(R"("agent":[])"), "invalid length 0, expected struct Agent with 1 element at line 1 column 115"},
        {minimal_directive(R"("zarvFunctions":{})"), "invalid type: map, expected a sequence at line 1 column 122"},
        {minimal_directive(R"("zarvFunctions":[{"type":"Credential","data":{}}])"),
         "unknown variant, expected `credential` at line 1 column 142"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.error) << c.text;
}

TEST(Directive, CompanionRecords) {
    struct Case {
        std::string client;
        ClientWorkload expected;
    };
    const Case clients[] = {
        {"{}", {}},
        {R"({"tls":null})", {}},
        {R"({"id":"a","name":null,"tls":true})", {"a", std::nullopt, true}},
        {R"(["a","b"])", {"a", "b", false}},
        {R"(["a",null,true])", {"a", std::nullopt, true}},
    };
    for (const auto& c : clients) {
        EXPECT_EQ(read(minimal_directive(R"("clientWorkload":)" + c.client)).client_workload, c.expected) << c.client;
    }
    const std::pair<const char*, EventSeverity> severities[] = {
        {R"("Info")", EventSeverity::Info},
        {R"("warning")", EventSeverity::Warning},
        {R"("Warning")", EventSeverity::Warning},
        {R"("error")", EventSeverity::Error},
        {R"({"info":null})", EventSeverity::Info},
    };
    for (const auto& [json, severity] : severities) {
        auto d = read(minimal_directive(std::string(R"("error":{"message":"m","severity":)") + json + "}"));
        ASSERT_TRUE(d.error) << json;
        EXPECT_EQ(d.error->severity, severity) << json;
    }
    auto agent = read(minimal_directive(R"("agent":{"collect":[]})"));
    ASSERT_TRUE(agent.agent);
    EXPECT_TRUE(agent.agent->collect_requests.empty());
}

std::string nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(Directive, NestingLimitCountsFromTheDirectiveAndSkipsUnknownMembers) {
    // Unknown members are exempt at any depth.
    read(minimal_directive(R"("unknown":)" + nested(5000)));
    // Collect elements are read in full: directive (1) + agent (2) + list (3)
    // + the element's own arrays.
    read(minimal_directive(R"("agent":{"collect":[)" + nested(124) + "]}"));
    auto deep = parse_velder_directive(minimal_directive(R"("agent":{"collect":[)" + nested(125) + "]}"));
    ASSERT_FALSE(deep);
    ASSERT_TRUE(deep.error().json_error());
    EXPECT_EQ(deep.error().json_error()->kind(), json::ErrorKind::Depth);
    EXPECT_EQ(deep.error().text(), "recursion limit exceeded at line 1 column 250");
    // The server workload's collect list obeys the same count.
    auto deep_target = parse_velder_directive(
        minimal_directive("", R"({"action":"forward","collect":[)" + nested(126) + "]}"));
    ASSERT_FALSE(deep_target);
    EXPECT_EQ(deep_target.error().json_error()->kind(), json::ErrorKind::Depth);
}

TEST(Directive, TargetAddressJoinsWithoutBrackets) {
    auto d = read(minimal_directive(
        "", R"({"action":"forward","serviceEndpoint":{"transportProtocol":"TCP","host":"::1","port":443}})"));
    EXPECT_EQ(directive_target_host(d), "::1");
    EXPECT_EQ(directive_target_address(d), "::1:443");
}

TEST(Directive, DebugFormNamesFieldsAndHidesCredentials) {
    const std::string text = debug_text(read(kFullDirective));
    EXPECT_TRUE(text.starts_with(R"(VelderDirective { version: "1.0.0", id: "d86868a8-58de-4b52-b8c2-a68c2be906cf", )"))
        << text;
    for (const char* field : {"server_workload: VelderDirectiveServerWorkload {", "Http(VelderDirectiveFiltersInjectHTTP {",
                              "field_name: \"Authorization\"", "tls_certificate_verification_mode: NoVerification",
                              "severity: Warning", "secret_access_key: Unresolved($SK)"}) {
        EXPECT_NE(text.find(field), std::string::npos) << field << " in " << text;
    }
    for (const char* secret : {"hunter2", "$CREDENTIAL", "$API_KEY", "$USERNAME", "$PROXY_BASIC"}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
    }
}

}  // namespace
}  // namespace velder::directive
