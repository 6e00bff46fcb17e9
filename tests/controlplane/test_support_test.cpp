// The test tokens and sample values: a signed test token passes the agent's
// own validator with the key set of the key's public half; the samples give
// the documents they stand for.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "assessment/records.hpp"
#include "controlplane/access_event.hpp"
#include "controlplane/jwks.hpp"
#include "controlplane/jwks_key.hpp"
#include "controlplane/jwt.hpp"
#include "directive/directive_request.hpp"
#include "json/json.hpp"
#include "net/ip.hpp"
#include "testing/abort_text.hpp"
#include "testing/abort.hpp"
#include "testing/caching/cache_samples.hpp"
#include "testing/controlplane/sample_event.hpp"
#include "testing/controlplane/spy_response.hpp"
#include "testing/controlplane/test_token.hpp"

namespace velder::testing {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;


TEST(TestToken, SignedTokenPassesTheAgentsValidatorWithItsPublicHalf) {
    const auto token = sign_test_token("https://idp.velder.test", "acme", 3600, 1'700'000'000);
    EXPECT_EQ(token.claims.exp, 1'700'003'600);
    EXPECT_EQ(token.expires_at, std::chrono::sys_seconds(1'700'003'600s));
    EXPECT_EQ(token.header.kid, "08874CXQKTIA");
    EXPECT_EQ(token.header.alg, controlplane::JwsAlgorithm::RS256);

    auto keys = controlplane::parse_jwk_set(test_signing_key_set_json());
    ASSERT_TRUE(keys) << keys.error().text();
    const auto* jwk = controlplane::find_key(*keys, "08874CXQKTIA");
    ASSERT_NE(jwk, nullptr);
    auto key = controlplane::verification_key(*jwk);
    ASSERT_TRUE(key) << key.error().message;
    const auto at = system_clock::time_point(1'700'000'000s);
    auto decoded = controlplane::decode_verified(token.access_token, *key, at);
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_EQ(decoded->claims, token.claims);
    EXPECT_EQ(decoded->claims.aud, "https://api.velder.test/");
    EXPECT_EQ(decoded->claims.iss, "https://idp.velder.test");
    EXPECT_EQ(decoded->claims.tenant, "acme");
    EXPECT_EQ(decoded->header, token.header);

    // A changed claim no longer verifies.
    auto forged = sign_test_token("https://idp.velder.test", "other", 3600, 1'700'000'000).access_token;
    const auto dot = token.access_token.rfind('.');
    forged = forged.substr(0, forged.rfind('.')) + token.access_token.substr(dot);
    auto refused = controlplane::decode_verified(forged, *key, at);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, controlplane::JwtError::Kind::InvalidSignature);
}

TEST(TestToken, ExpiryOutOfRangeAborts) {
    EXPECT_EQ(abort_text([] { sign_test_token("i", "t", INT64_MAX / 1000 + 1, 1'700'000'000); }), "valid timestamp");
    EXPECT_EQ(abort_text([] { sign_test_token("i", "t", 0, INT64_MAX); }), "valid timestamp");
}

TEST(TestToken, RecordHoldsPlaceholders) {
    const auto expires = system_clock::time_point(1'700'000'000s) + 750ms;
    const auto token = test_token_record(expires);
    EXPECT_EQ(token.claims.exp, 1'700'000'000);
    EXPECT_EQ(token.expires_at, std::chrono::sys_seconds(1'700'000'000s));
    EXPECT_EQ(token.claims.iss, "thisAlsoDoesNotMatter");
    EXPECT_EQ(token.claims.tenant, "abc123");
    ASSERT_TRUE(token.claims.aud);
    EXPECT_EQ(token.claims.aud->size(), 17u);
    EXPECT_EQ(token.access_token, *token.claims.aud);
    EXPECT_EQ(token.header.typ, "JWT");
    EXPECT_FALSE(token.header.kid);
}

TEST(CacheSamples, RandomValuesStayInTheirRanges) {
    for (int i = 0; i < 2000; ++i) {
        EXPECT_NE(random_port(), 0);
        const std::string ip = random_ipv4_text();
        EXPECT_EQ(ip.find("255"), std::string::npos) << ip;
        EXPECT_TRUE(net::parse_socket_address(ip + ":1")) << ip;
        const std::string host = random_host_name();
        ASSERT_EQ(host.size(), 16 + kRandomHostSuffix.size());
        EXPECT_TRUE(host.ends_with(kRandomHostSuffix));
        for (char c : host.substr(0, 16)) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << host;
    }
    const auto request = sample_directive_request();
    EXPECT_EQ(request.connection_info.transport_protocol, "TCP");
    EXPECT_TRUE(request.connection_info.target_host.ends_with(kRandomHostSuffix));
    EXPECT_EQ(request.version, "1.0.0");
}

TEST(CacheSamples, FixedValuesAsJson) {
    EXPECT_EQ(net::format_socket_address(sample_source_address()), "127.0.0.1:5050");
    EXPECT_EQ(directive::directive_request_to_json(fixed_directive_request()),
              R"({"network":{"proxyPort":8080,"sourceIP":"127.0.0.1","sourcePort":5050,)"
              R"("targetHost":"fixed-target.velder.test","targetPort":80,"transportProtocol":"TCP"},"version":"1.0.0"})");
    EXPECT_EQ(assessment::agent_assessment_json(sample_assessments(42, 7)),
              R"({"velder_version":"","aws":null,"azure":null,"k8s":null,"os":null,"korvelZarv":null,)"
              R"("github":null,"gitlab":null,"gcp":null,"terraform":null,"oidc":null,"version":""})");
    EXPECT_EQ(assessment::workload_assessment_json(sample_assessments(42, 7)),
              R"({"aws":null,"azure":null,"k8s":null,"host":{"hostname":"","machineId":"",)"
              R"("process":{"name":"","pid":42,"userId":0,"processGroupId":7,"exePath":"","userName":""}}})");
}

TEST(SampleEvent, WritesTheFixedEvent) {
    EXPECT_EQ(controlplane::access_event_text(sample_event()),
              R"({"meta":{"action":"forward","connectionId":"connection_id","eventId":"event_id",)"
              R"("eventType":"test.request","policyId":"directive_id","severity":"Info",)"
              R"("timestamp":"2000-01-01T00:00:00.123"},"network":{"clientWorkloadIP":"127.0.0.1",)"
              R"("clientWorkloadPort":123,"proxyPort":8080,"serverWorkloadHost":"backend.velder.test",)"
              R"("serverWorkloadIP":"50.1.2.3","serverWorkloadPort":123,"transportProtocol":"TCP"},)"
              R"("outcome":{"result":"Passthrough"},"version":"1.0.0",)"
              R"("workload":{"client":{"id":"1","name":"client"},"server":{"id":"2","name":"server"}}})");
}

TEST(SpyResponse, DebugForm) {
    EXPECT_EQ(debug_text(SpyResponse{}), "SpyResponse { spied_values: {} }");
    EXPECT_EQ(debug_text(SpyResponse{{{"a", "1"}, {"b", "say \"hi\""}}}),
              R"(SpyResponse { spied_values: {"a": "1", "b": "say \"hi\""} })");
}

}  // namespace
}  // namespace velder::testing
