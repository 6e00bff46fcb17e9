#include "proxy/protocols/protocol_error_context.hpp"

#include <gtest/gtest.h>

#include "proxy/connections/base_context_test_support.hpp"
#include "proxy/connections/base_context_events.hpp"
#include "proxy/connections/base_context_ids.hpp"

namespace velder::proxy {
namespace {

using controlplane::OutcomeResult;
using directive::EventSeverity;

const net::SocketAddress kClient{net::Ipv6Address{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 51000};

BaseContext failed_handshake(directive::VelderDirective d) {
    return new_protocol_error_context(kClient, 8000, test::kSampleHost, std::move(d), OutcomeResult::Error,
                                      "Failed to decrypt, handshake failure");
}

TEST(ProtocolErrorContextTest, FillsContextFromTunnelAndDirective) {
    BaseContext c = failed_handshake(test::sample_directive());
    EXPECT_EQ(c.protocol, ConnectionProtocol::Postgres);
    EXPECT_EQ(c.connection_id.size(), 36u);
    EXPECT_EQ(c.target_authority, test::kSampleHost);
    EXPECT_EQ(c.client_addr, kClient);
    EXPECT_EQ(c.server_workload_addr, std::nullopt);
    EXPECT_EQ(c.error_message, "Failed to decrypt, handshake failure");
    EXPECT_EQ(c.proxy_port, 8000);
    EXPECT_EQ(c.connect_timeout_secs, 15u);
    EXPECT_EQ(c.control_plane_client, nullptr);
    EXPECT_EQ(c.result, OutcomeResult::Error);
    EXPECT_EQ(c.severity, EventSeverity::Error);
    EXPECT_EQ(c.server_workload_endpoint, std::string(test::kSampleHost) + ":5432");
    EXPECT_TRUE(c.server_workload_tls);
    ASSERT_NE(c.directive, nullptr);
    EXPECT_EQ(*c.directive, test::sample_directive());
    EXPECT_TRUE(c.injection_results.empty());
    // The shared slot is made empty on first use.
    EXPECT_FALSE(context_shared_slot(c).value.has_value());
    EXPECT_EQ(&context_shared_slot(c), c.shared_slot.get());

    // The tunnel's event for it.
    std::vector<json::Value> extra{json::Value(nullptr)};
    auto e = build_event_context(c, event_timestamp(), std::nullopt, c.severity, std::move(extra), std::nullopt);
    EXPECT_EQ(e.event_type, "postgres.");
    EXPECT_EQ(e.reason, "Failed to decrypt, handshake failure");
    EXPECT_EQ(e.connection_id, c.connection_id);
    const std::string text = controlplane::access_event_text(e);
    EXPECT_NE(text.find("\"result\":\"Error\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"clientWorkloadIP\":\"::1\""), std::string::npos) << text;
}

TEST(ProtocolErrorContextTest, DirectiveWithoutServiceEndpoint) {
    auto d = test::sample_directive();
    d.server_workload.service_endpoint.reset();
    const BaseContext c = failed_handshake(d);
    EXPECT_EQ(c.protocol, ConnectionProtocol::Unspecified);
    EXPECT_EQ(c.server_workload_endpoint, std::nullopt);
    EXPECT_FALSE(c.server_workload_tls);
}

TEST(ProtocolErrorContextTest, DirectiveErrorPartSetsSeverity) {
    auto d = test::sample_directive();
    d.error = directive::ErrorMessage{"check the policy", EventSeverity::Warning};
    const BaseContext c = failed_handshake(d);
    EXPECT_EQ(c.severity, EventSeverity::Warning);
    // The handshake's own reason still comes first.
    EXPECT_EQ(event_reason(c), "Failed to decrypt, handshake failure");
}

TEST(ProtocolErrorContextTest, SetContextDirectiveReplacesDerivedValues) {
    BaseContext c = failed_handshake(test::sample_directive());
    c.severity = EventSeverity::Info;

    auto other = test::sample_directive();
    other.id = "policy-2";
    other.server_workload.service_endpoint.reset();
    set_context_directive(c, other);
    EXPECT_EQ(c.directive->id, "policy-2");
    EXPECT_EQ(c.server_workload_endpoint, std::nullopt);
    EXPECT_FALSE(c.server_workload_tls);
    EXPECT_EQ(c.severity, EventSeverity::Info);  // no error part: unchanged
    // The protocol is the builder's choice, not the setter's.
    EXPECT_EQ(c.protocol, ConnectionProtocol::Postgres);
}

}  // namespace
}  // namespace velder::proxy
