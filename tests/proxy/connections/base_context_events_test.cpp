#include "proxy/connections/base_context_events.hpp"

#include <cctype>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "proxy/connections/base_context_test_support.hpp"
#include "proxy/connections/base_context.hpp"
#include "proxy/connections/base_context_ids.hpp"

namespace velder::proxy {
namespace {

// Each character of `text` against a pattern: 'h' lower-case hex digit,
// 'd' decimal digit, '8' one of 8 9 a b, anything else itself.
bool matches_form(const std::string& text, const std::string& pattern) {
    if (text.size() != pattern.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const char p = pattern[i];
        const bool digit = std::isdigit(static_cast<unsigned char>(c)) != 0;
        const bool ok = p == 'h'   ? digit || (c >= 'a' && c <= 'f')
                        : p == 'd' ? digit
                        : p == '8' ? (c == '8' || c == '9' || c == 'a' || c == 'b')
                                   : c == p;
        if (!ok) return false;
    }
    return true;
}

using controlplane::AccessEvent;
using directive::EventSeverity;

const net::SocketAddress kClient{net::Ipv4Address{10, 0, 0, 5}, 40000};

BaseContext context_with_client() {
    BaseContext c;
    c.connection_id = random_uuid_v4();
    c.client_addr = kClient;
    c.proxy_port = 8000;
    return c;
}

AccessEvent build(const BaseContext& c, std::optional<MessageDirection> direction = std::nullopt) {
    return build_event_context(c, std::nullopt, direction, EventSeverity::Info, {}, std::nullopt);
}

TEST(BaseContextEventsTest, ReasonPriority) {
    BaseContext c = context_with_client();
    EXPECT_EQ(event_reason(c), std::nullopt);

    c.error_detail = "detail";
    EXPECT_EQ(event_reason(c), "detail");

    auto d = test::sample_directive();
    d.error = directive::ErrorMessage{"directive says no", EventSeverity::Warning};
    c.directive = std::make_shared<const directive::VelderDirective>(d);
    EXPECT_EQ(event_reason(c), "directive says no");

    c.error_message = "handshake failed";
    EXPECT_EQ(event_reason(c), "handshake failed");
    EXPECT_EQ(build(c).reason, "handshake failed");
}

TEST(BaseContextEventsTest, EventWithoutDirectiveLeavesDirectiveFieldsOut) {
    BaseContext c = context_with_client();
    c.error_detail = "only detail";
    AccessEvent e = build(c);
    EXPECT_EQ(e.policy_id, std::nullopt);
    EXPECT_EQ(e.client_workload, std::nullopt);
    EXPECT_EQ(e.server_workload, std::nullopt);
    EXPECT_EQ(e.resource_set_id, std::nullopt);
    EXPECT_EQ(e.reason, "only detail");

    const std::string text = controlplane::access_event_text(e);
    EXPECT_NE(text.find("\"policyId\":null"), std::string::npos) << text;
    EXPECT_EQ(text.find("resourceSetId"), std::string::npos) << text;
    EXPECT_NE(text.find("\"workload\":{\"client\":null,\"server\":null}"), std::string::npos) << text;
}

TEST(BaseContextEventsTest, EventCopiesContextAndDirective) {
    BaseContext c = context_with_client();
    c.directive = std::make_shared<const directive::VelderDirective>(test::sample_directive());
    c.target_authority = test::kSampleHost;
    c.server_workload_addr = net::SocketAddress{net::Ipv4Address{192, 168, 1, 2}, 5432};
    c.result = controlplane::OutcomeResult::Modified;
    c.severity = EventSeverity::Error;  // the given severity wins over the context's
    c.protocol = ConnectionProtocol::Postgres;

    std::vector<json::Value> extra{json::Value(nullptr)};
    AccessEvent e = build_event_context(c, std::string("2000-01-01T00:00:00.000Z"), std::nullopt,
                                        EventSeverity::Warning, std::move(extra), std::string("postgres"));
    EXPECT_EQ(e.timestamp, "2000-01-01T00:00:00.000Z");
    EXPECT_EQ(e.event_type, "postgres.");
    EXPECT_EQ(e.connection_id, c.connection_id);
    EXPECT_EQ(e.policy_id, test::kSampleDirectiveId);
    EXPECT_EQ(e.resource_set_id, "rs-7");
    EXPECT_EQ(e.client_workload, (controlplane::EventWorkload{test::kSampleClientId, test::kSampleClientName}));
    EXPECT_EQ(e.server_workload, (controlplane::EventWorkload{test::kSampleServerId, test::kSampleServerName}));
    EXPECT_EQ(e.client_address, kClient);
    EXPECT_EQ(e.server_workload_host, test::kSampleHost);
    EXPECT_EQ(e.server_address, c.server_workload_addr);
    EXPECT_EQ(e.proxy_port, 8000);
    EXPECT_EQ(e.outcome_result, controlplane::OutcomeResult::Modified);
    EXPECT_EQ(e.severity, EventSeverity::Warning);
    ASSERT_EQ(e.extra_entries.size(), 1u);
    EXPECT_TRUE(e.extra_entries[0].is_null());
    EXPECT_EQ(e.identified_protocol, "postgres");
    EXPECT_EQ(e.reason, std::nullopt);

    // A directive that names no client workload gives none.
    auto bare = *c.directive;
    bare.client_workload.reset();
    c.directive = std::make_shared<const directive::VelderDirective>(std::move(bare));
    EXPECT_EQ(build(c).client_workload, std::nullopt);
}

TEST(BaseContextEventsTest, EventTypeFromProtocolAndDirection) {
    BaseContext c = context_with_client();
    c.protocol = ConnectionProtocol::Http;
    EXPECT_EQ(build(c, MessageDirection::Response).event_type, "http.response");
    EXPECT_EQ(build(c, MessageDirection::Request).event_type, "http.request");
    EXPECT_EQ(build(c).event_type, "http.");
    c.protocol = ConnectionProtocol::Unspecified;
    EXPECT_EQ(build(c).event_type, "unspecified.");
}

TEST(BaseContextEventsTest, EventsOfOneContextShareConnectionIdOnly) {
    const BaseContext c = context_with_client();
    AccessEvent a = build(c);
    AccessEvent b = build(c);
    EXPECT_EQ(a.connection_id, b.connection_id);
    EXPECT_NE(a.event_id, b.event_id);
    EXPECT_NE(a.event_id, c.connection_id);
}

TEST(BaseContextEventsTest, MissingClientAddressIsAProgrammingError) {
    BaseContext c;
    try {
        build(c);
        FAIL() << "no error";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "no client_socket_addr in context");
    }
}

// The injection results are kept in place up to 64 entries and spill over
// after that: every length reads back as the list it was built from.
TEST(BaseContextTest, InjectionResultsReadBackAsTheirListAtEveryLength) {
    for (const std::size_t n : std::vector<std::size_t>{0, 1, 2, 63, 64, 65, 130}) {
        SCOPED_TRACE(n);
        std::vector<bool> expected;
        InjectionResults results;
        for (std::size_t i = 0; i < n; ++i) {
            const bool injected = i % 3 != 1;
            expected.push_back(injected);
            results.push_back(injected);
        }
        EXPECT_EQ(results, expected);
        EXPECT_EQ(results.size(), n);
        EXPECT_EQ(results.empty(), n == 0);
        EXPECT_EQ(std::vector<bool>(results.begin(), results.end()), expected);
        EXPECT_EQ(InjectionResults(expected), results);
        if (n > 0) {
            auto shorter = expected;
            shorter.pop_back();
            EXPECT_FALSE(results == shorter);
            auto flipped = expected;
            flipped.back() = !flipped.back();
            EXPECT_FALSE(results == flipped);
        }
        InjectionResults copy = results;
        copy.clear();
        EXPECT_TRUE(copy.empty());
        copy.push_back(false);
        EXPECT_EQ(copy, std::vector<bool>{false});
        EXPECT_EQ(results, expected);
    }
}

TEST(BaseContextIdsTest, UuidsAreVersion4LowerCase) {
    const std::string form = "hhhhhhhh-hhhh-4hhh-8hhh-hhhhhhhhhhhh";
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string id = new_event_id();
        EXPECT_TRUE(matches_form(id, form)) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 200u);
}

// Ids come from blocks of random bytes drawn ahead: across several blocks
// each stays unique, every place that is not fixed takes every hex digit,
// and the variant digit each of its four values.
TEST(BaseContextIdsTest, UuidsAcrossRandomBlocksUseEveryDigitInEveryPlace) {
    const std::string form = "hhhhhhhh-hhhh-4hhh-8hhh-hhhhhhhhhhhh";
    constexpr int kIds = 2000;
    std::set<std::string> seen;
    std::vector<std::set<char>> digits(form.size());
    for (int i = 0; i < kIds; ++i) {
        char text[kUuidTextSize];
        write_random_uuid_v4(text);
        const std::string id(text, sizeof text);
        ASSERT_TRUE(matches_form(id, form)) << id;
        seen.insert(id);
        for (std::size_t at = 0; at < id.size(); ++at) digits[at].insert(id[at]);
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kIds));
    for (std::size_t at = 0; at < form.size(); ++at) {
        const std::size_t expected = form[at] == 'h' ? 16 : form[at] == '8' ? 4 : 1;
        EXPECT_EQ(digits[at].size(), expected) << "place " << at;
    }
}

TEST(BaseContextIdsTest, TimestampHasMillisecondsAndZ) {
    const std::string now = event_timestamp();
    EXPECT_TRUE(matches_form(now, "dddd-dd-ddTdd:dd:dd.dddZ")) << now;
    // A whole second still shows its three zeros (the shared formatter).
    EXPECT_EQ(controlplane::format_event_timestamp(std::chrono::sys_seconds{std::chrono::seconds{946684800}}),
              "2000-01-01T00:00:00.000Z");
}

}  // namespace
}  // namespace velder::proxy
