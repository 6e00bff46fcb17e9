// Directive resolution over the real command layer, against the fake
// control plane's GetPolicy on loopback.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "controlplane/command_test_support.hpp"
#include "proxy/resolution/directive_resolution.hpp"

namespace velder::proxy {
namespace {

using controlplane::test::CommandLayerTest;
using fakecp::GrpcReply;
using fakecp::Rpc;

const std::string kPolicy =
    R"({"version":"1.0.0","id":"d1","issuedAt":"t0","expirationTime":"t1",)"
    R"("clientWorkload":{"id":"cw","name":"client"},)"
    R"("targetWorkload":{"action":"forward","serviceEndpoint":{"transportProtocol":"TCP","host":"db.internal","port":5432}}})";

korvel::PolicyResponse policy(const std::string& text) {
    korvel::PolicyResponse p;
    p.set_policy(text);
    return p;
}

directive::DirectiveRequest request_from_port(std::uint16_t port, std::string host = "db.internal") {
    return directive::new_directive_request(net::SocketAddress{net::Ipv4Address{127, 0, 0, 1}, port}, std::move(host),
                                            5432, "TCP", 8000);
}

class DirectiveResolutionControlPlaneTest : public CommandLayerTest {
protected:
    DirectiveResolution resolve(const directive::DirectiveRequest& r) {
        return run(resolve_directive_for_target(r, client, cache));
    }

    void SetUp() override { client = std::make_shared<controlplane::CommandLayerClient>(layer()); }

    std::shared_ptr<controlplane::ControlPlaneClient> client;
    caching::DirectiveCacheHandle cache =
        caching::make_cache_handle<caching::DirectiveTtlCache>(std::make_unique<caching::DirectiveTtlMap>());
};

TEST_F(DirectiveResolutionControlPlaneTest, MaxAgeOfTheAnswerCachesTheDirectiveForTheClient) {
    fake().commander().script(Rpc::GetPolicy,
                              GrpcReply::message(policy(kPolicy)).trailer("cache-control", "max-age=30"));
    const auto first = request_from_port(50000);
    auto a = resolve(first);
    auto b = resolve(request_from_port(50001));
    ASSERT_TRUE(a) << a.error().debug_form();
    ASSERT_TRUE(b) << b.error().debug_form();
    EXPECT_EQ(a->id, "d1");
    EXPECT_EQ(*a, *b);

    auto calls = fake().commander().calls(Rpc::GetPolicy);
    ASSERT_EQ(calls.size(), 1u);
    const auto sent = calls.at(0).request_as<korvel::PolicyRequest>();
    EXPECT_EQ(sent.client_request(), directive::directive_request_to_json(first));
    EXPECT_EQ(sent.workload_assessment(), R"({"aws":null,"azure":null,"k8s":null,"host":null})");
    EXPECT_NE(sent.agent_assessment().find("\"velder_version\""), std::string::npos);
    EXPECT_EQ(calls.at(0).bearer_token(), "tok-1");
}

TEST_F(DirectiveResolutionControlPlaneTest, AnswersWithoutMaxAgeOrWithABadPolicyAreNotCached) {
    fake().commander().script(Rpc::GetPolicy, GrpcReply::message(policy(kPolicy)));
    fake().commander().script(Rpc::GetPolicy, GrpcReply::message(policy("not json")));
    fake().commander().script(Rpc::GetPolicy, GrpcReply::status(::grpc::StatusCode::UNAVAILABLE, "down"));
    const auto r = request_from_port(50000);

    EXPECT_TRUE(resolve(r));
    auto bad = resolve(r);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), DirectiveResolutionError::Kind::CannotParseDirective);
    EXPECT_EQ(bad.error().message().rfind("Failed to parse JSON", 0), std::string::npos) << bad.error().message();
    auto down = resolve(r);
    ASSERT_FALSE(down);
    EXPECT_EQ(down.error().kind(), DirectiveResolutionError::Kind::CannotGetDirective);
    EXPECT_EQ(down.error().message().rfind("Korvel: Internal error occurred. gRPC status ", 0), 0u)
        << down.error().message();
    EXPECT_EQ(fake().commander().calls(Rpc::GetPolicy).size(), 3u);
}

}  // namespace
}  // namespace velder::proxy
