// Directive resolution over the command layer seam: cache use, time-to-live,
// error mapping, client workload logging and the target host checks.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "assessment/agent_assessment.hpp"
#include "proxy/connections/base_context_test_support.hpp"
#include "logging/capture.hpp"
#include "proxy/resolution/directive_resolution.hpp"
#include "proxy/resolution/directive_resolution_context.hpp"
#include "testing/block_on.hpp"
#include "testing/mock_control_plane_client.hpp"

namespace velder::proxy {
namespace {

namespace asio = boost::asio;
using controlplane::CommandsError;
using controlplane::DirectiveResult;
using velder::testing::block_on;
using velder::testing::DirectiveOutcome;
using velder::testing::MockControlPlaneClient;
using Kind = DirectiveResolutionError::Kind;

const net::Ipv4Address kClientIp{127, 0, 0, 1};

directive::DirectiveRequest request_from(net::IpAddress ip, std::uint16_t port, std::string host = test::kSampleHost) {
    return directive::new_directive_request(net::SocketAddress{ip, port}, std::move(host), 5432, "TCP", 8000);
}

caching::DirectiveCacheHandle fresh_cache() {
    return caching::make_cache_handle<caching::DirectiveTtlCache>(std::make_unique<caching::DirectiveTtlMap>());
}

std::size_t stored_entries(const caching::DirectiveCacheHandle& cache) {
    return block_on([](caching::DirectiveCacheHandle c) -> asio::awaitable<std::size_t> {
        auto locked = co_await c->read();
        co_return locked->len();
    }(cache));
}

DirectiveOutcome answer(directive::VelderDirective d, std::optional<std::uint32_t> ttl) {
    return DirectiveOutcome(DirectiveResult{std::move(d), ttl});
}

DirectiveResolution resolve(const directive::DirectiveRequest& r, std::shared_ptr<controlplane::ControlPlaneClient> cp,
                            caching::DirectiveCacheHandle cache, AssessmentGathering gather = {}) {
    return block_on(resolve_directive_for_target(r, std::move(cp), std::move(cache), std::move(gather)));
}

TEST(DirectiveResolution, CachedEntryServesEveryPortOfOneClientButGetPolicySeesTheRealPort) {
    auto cp = std::make_shared<MockControlPlaneClient>();
    std::vector<std::string> sent;
    const std::string agent_json = assessment::serialize_agent_assessment(assessment::base_agent_assessment());
    cp->expect_get_directive()
        .times(2)
        .with(velder::testing::anything(), std::string(R"({"aws":null,"azure":null,"k8s":null,"host":null})"), agent_json)
        .will([&](std::string request, std::string, std::string) {
            sent.push_back(request);
            return answer(test::sample_directive(), 300);
        });
    auto cache = fresh_cache();

    const auto first = request_from(kClientIp, 50000);
    auto a = resolve(first, cp, cache);
    auto b = resolve(request_from(kClientIp, 50001), cp, cache);
    auto c = resolve(request_from(net::Ipv4Address{10, 0, 0, 9}, 50000), cp, cache);
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(*a, test::sample_directive());
    EXPECT_EQ(*b, test::sample_directive());
    ASSERT_EQ(sent.size(), 2u) << "another source IP is another client";
    EXPECT_EQ(sent[0], directive::directive_request_to_json(first));
    EXPECT_NE(sent[0].find("\"sourcePort\":50000"), std::string::npos);
    EXPECT_EQ(stored_entries(cache), 2u);
}

TEST(DirectiveResolution, OnlyAnUsableTimeToLiveLetsTheCacheAnswer) {
    struct Case {
        const char* name;
        std::optional<std::uint32_t> ttl;
        bool disabled;
        std::size_t entries;  // stored after two resolutions
    } cases[] = {
        {"no max-age", std::nullopt, false, 0},
        {"max-age 0 is stored expired", 0u, false, 1},
        {"caching disabled", 300u, true, 0},
    };
    for (const auto& c : cases) {
        auto cp = std::make_shared<MockControlPlaneClient>();
        cp->expect_get_directive().times(2).returns(answer(test::sample_directive(), c.ttl));
        auto cache = c.disabled ? caching::directive_cache(true) : fresh_cache();
        const auto r = request_from(kClientIp, 50000);
        EXPECT_TRUE(resolve(r, cp, cache)) << c.name;
        EXPECT_TRUE(resolve(r, cp, cache)) << c.name;
        cp->checkpoint();
        EXPECT_EQ(stored_entries(cache), c.entries) << c.name;
    }
}

TEST(DirectiveResolution, AnExpiryBeyondTheClockIsNotCached) {
    auto cp = std::make_shared<MockControlPlaneClient>();
    cp->expect_get_directive().once().returns(answer(test::sample_directive(), 300));
    auto cache = fresh_cache();
    logging::CapturedLines log;
    auto d = block_on(resolve_directive(request_from(kClientIp, 50000), cp,
                                        assessment::Assessments{std::nullopt, assessment::base_agent_assessment()},
                                        cache, caching::WallTime::max() - std::chrono::seconds(10)));
    ASSERT_TRUE(d);
    EXPECT_TRUE(log.has_message("Directive TTL from the backend is malformed. Skipping directive caching."));
    EXPECT_EQ(stored_entries(cache), 0u);
}

TEST(DirectiveResolution, CommandLayerFailuresMapToTheirKinds) {
    struct Case {
        std::optional<CommandsError> error;  // none: no client handle at all
        Kind kind;
        std::string message;
    } cases[] = {
        {CommandsError::payload_parse_failure("missing field `id` at line 1 column 2"), Kind::CannotParseDirective,
         "missing field `id` at line 1 column 2"},
        {CommandsError::grpc_response_error("Unavailable: \"down\""), Kind::CannotGetDirective,
         "Korvel: Internal error occurred. gRPC status Unavailable: \"down\"."},
        {CommandsError::no_control_plane_client("Unable to get directive."), Kind::CannotGetDirective,
         "No control plane client. Unable to get directive."},
        {std::nullopt, Kind::CannotGetDirective, "No control plane client. Unable to get directive."},
    };
    for (const auto& c : cases) {
        std::shared_ptr<MockControlPlaneClient> cp;
        if (c.error) {
            cp = std::make_shared<MockControlPlaneClient>();
            cp->expect_get_directive().once().returns(DirectiveOutcome(tl::make_unexpected(*c.error)));
        }
        auto cache = fresh_cache();
        auto d = resolve(request_from(kClientIp, 50000), cp, cache);
        ASSERT_FALSE(d) << c.message;
        EXPECT_EQ(d.error(), DirectiveResolutionError(c.kind, c.message));
        EXPECT_EQ(stored_entries(cache), 0u);
    }
    EXPECT_EQ(DirectiveResolutionError::cannot_get_directive("a \"b\"\n").debug_form(),
              R"(CannotGetDirective("a \"b\"\n"))");
}

TEST(DirectiveResolution, MissingClientWorkloadPartsAreLoggedAndTheDirectiveStillServes) {
    struct Case {
        std::optional<directive::ClientWorkload> workload;
        const char* problem;  // null: nothing to report
    } cases[] = {
        {std::nullopt, "No Client Workload!"},
        {directive::ClientWorkload{std::nullopt, "n", false}, "No Client Workload ID!"},
        {directive::ClientWorkload{"cw", std::nullopt, false}, "No Client Workload Name!"},
        {directive::ClientWorkload{std::nullopt, std::nullopt, false}, "No Client Workload ID!"},
        {directive::ClientWorkload{"cw", "n", true}, nullptr},
    };
    for (const auto& c : cases) {
        auto d = test::sample_directive();
        d.client_workload = c.workload;
        auto cp = std::make_shared<MockControlPlaneClient>();
        cp->expect_get_directive().once().returns(answer(d, 60));
        auto cache = fresh_cache();
        logging::CapturedLines log;
        auto got = resolve(request_from(kClientIp, 50000), cp, cache);
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, d);
        EXPECT_EQ(stored_entries(cache), 1u);
        const std::string line = std::string("Failed to use tenant policy: ") + (c.problem ? c.problem : "") +
                                 " Context ID: " + test::kSampleDirectiveId;
        EXPECT_EQ(log.has_message(line), c.problem != nullptr) << line;
        EXPECT_EQ(log.has_message("Check the Velder and admin console configurations"), c.problem != nullptr);
        if (c.problem) {
            EXPECT_TRUE(log.contains("ERROR korvel_proxy::resolvers"));
        }
    }
}

TEST(DirectiveResolution, TargetHostChecksApplyToCachedDirectivesWithoutEvictingThem) {
    struct Case {
        std::optional<std::string> directive_host;  // none: no service endpoint
        std::string request_host;
        std::optional<DirectiveResolutionError> error;
    } cases[] = {
        {"db.internal", "db.internal", std::nullopt},
        {std::nullopt, "anything.example", std::nullopt},
        {"DB.internal", "db.internal",
         DirectiveResolutionError::directive_host_mismatch(
             "Directive host 'DB.internal' does not match the original host 'db.internal'")},
        {"db_internal", "db_internal", DirectiveResolutionError::cannot_parse_directive("Invalid hostname db_internal")},
        // The host rule comes first: a bad host that also differs is a parse failure.
        {"[::1]", "::1", DirectiveResolutionError::cannot_parse_directive("Invalid hostname [::1]")},
    };
    for (const auto& c : cases) {
        auto d = test::sample_directive();
        if (c.directive_host) {
            d.server_workload.service_endpoint->host = *c.directive_host;
        } else {
            d.server_workload.service_endpoint.reset();
        }
        auto cp = std::make_shared<MockControlPlaneClient>();
        cp->expect_get_directive().once().returns(answer(d, 300));
        auto cache = fresh_cache();
        const auto r = request_from(kClientIp, 50000, c.request_host);
        logging::CapturedLines log;
        for (int round = 0; round < 2; ++round) {
            auto got = resolve(r, cp, cache);
            if (c.error) {
                ASSERT_FALSE(got) << c.request_host;
                EXPECT_EQ(got.error(), *c.error);
            } else {
                ASSERT_TRUE(got) << got.error().debug_form();
                EXPECT_EQ(*got, d);
            }
        }
        EXPECT_EQ(stored_entries(cache), 1u);
        const bool logged_invalid = log.contains("Invalid hostname ");
        EXPECT_EQ(logged_invalid, c.error && c.error->kind() == Kind::CannotParseDirective);
    }
}

TEST(DirectiveResolution, AssessmentsAreGatheredForTheSourceAndKeyTheCache) {
    auto cp = std::make_shared<MockControlPlaneClient>();
    std::vector<std::string> agents;
    cp->expect_get_directive().times(2).will([&](std::string, std::string workload, std::string agent) {
        EXPECT_EQ(workload, "");
        agents.push_back(agent);
        return answer(test::sample_directive(), 300);
    });
    std::vector<std::string> asked;
    std::string version = "1.0.0";
    AssessmentGathering gather = [&](types::AssessmentSettings,
                                     net::SocketAddress at) -> asio::awaitable<assessment::Assessments> {
        asked.push_back(net::format_socket_address(at));
        assessment::Assessments a;
        a.agent_assessment = assessment::base_agent_assessment();
        a.agent_assessment.velder_version = version;
        co_return a;
    };
    auto cache = fresh_cache();
    EXPECT_TRUE(resolve(request_from(kClientIp, 50000), cp, cache, gather));
    EXPECT_TRUE(resolve(request_from(kClientIp, 50001), cp, cache, gather));
    version = "2.0.0";
    EXPECT_TRUE(resolve(request_from(kClientIp, 50000), cp, cache, gather));
    EXPECT_EQ(asked, (std::vector<std::string>{"127.0.0.1:50000", "127.0.0.1:50001", "127.0.0.1:50000"}));
    ASSERT_EQ(agents.size(), 2u) << "changed assessments miss the cache";
    EXPECT_NE(agents[1].find("\"velder_version\":\"2.0.0\""), std::string::npos);
}

// The key is kept between lookups while request and assessments stay the
// same; whatever changes, it is the key made from scratch.
TEST(DirectiveResolution, CacheKeyEqualsAFreshKeyAcrossChangingRequestsAndAssessments) {
    logging::CapturedLines log(logging::Level::info);  // debug would bypass the kept key
    auto assessments_with = [](std::string version, bool workload) {
        assessment::Assessments a;
        a.agent_assessment = assessment::base_agent_assessment();
        a.agent_assessment.velder_version = std::move(version);
        if (workload) a.workload_assessment = assessment::WorkloadAssessment{};
        return a;
    };
    auto fresh_key = [](const directive::DirectiveRequest& r, const assessment::Assessments& a) {
        auto keyed = directive::clone_directive_request(r);
        keyed.connection_info.source_port = 0;
        return caching::directive_cache_key(
            keyed, caching::AssessmentTexts::from_request_texts(assessment::agent_assessment_json(a),
                                                                assessment::workload_assessment_json(a)));
    };
    const auto a1 = assessments_with("1.0.0", false), a2 = assessments_with("2.0.0", false),
               a3 = assessments_with("2.0.0", true);
    const auto r1 = request_from(kClientIp, 50000), r1_other_port = request_from(kClientIp, 50001),
               r2 = request_from(kClientIp, 50000, "other.example.com");
    const std::vector<std::pair<const directive::DirectiveRequest*, const assessment::Assessments*>> steps = {
        {&r1, &a1}, {&r1_other_port, &a1}, {&r2, &a1}, {&r2, &a2}, {&r1, &a2}, {&r1, &a3}, {&r1, &a1}, {&r2, &a3}};
    std::vector<std::string> keys;
    for (const auto& [r, a] : steps) {
        keys.push_back(resolution_cache_key(*r, *a));
        EXPECT_EQ(keys.back(), fresh_key(*r, *a)) << keys.size();
    }
    EXPECT_EQ(keys[0], keys[1]) << "the source port does not count";
    EXPECT_NE(keys[0], keys[2]);
    EXPECT_NE(keys[4], keys[5]);
}

// Equal assessments are handed out as one share, whose key the lookup keeps
// by identity; changed assessments come as a new share and key their own
// entry. The lookup without waiting sees only what is cached.
TEST(DirectiveResolution, SharedAssessmentsKeyTheLookupByTheirValue) {
    logging::CapturedLines log(logging::Level::info);  // debug looks up only by waiting
    assessment::Assessments a;
    a.agent_assessment = assessment::base_agent_assessment();
    auto b = a;
    b.agent_assessment.velder_version = "2.0.0";
    const auto first = share_assessments(a);
    EXPECT_EQ(share_assessments(a), first);
    const auto second = share_assessments(b);
    EXPECT_NE(second, first);
    EXPECT_EQ(*second, b);
    EXPECT_EQ(*first, a);

    const auto r = request_from(kClientIp, 50000);
    auto cache = fresh_cache();
    EXPECT_FALSE(resolve_directive_for_target_now(r, cache, first));
    block_on(caching::cache_directive(cache, resolution_cache_key(r, a), test::sample_directive(), 60));
    for (int round = 0; round < 2; ++round) {
        auto hit = resolve_directive_for_target_now(request_from(kClientIp, 50001), cache, first);
        ASSERT_TRUE(hit && *hit);
        EXPECT_EQ(***hit, test::sample_directive());
        EXPECT_FALSE(resolve_directive_for_target_now(r, cache, second)) << "other assessments, another entry";
    }
    const auto other = request_from(kClientIp, 50000, "other.example.com");
    EXPECT_FALSE(resolve_directive_for_target_now(other, cache, first));

    // The directive that passed for its host, under another host's key, is
    // checked for that host.
    const auto passed = resolve_directive_for_target_now(r, cache, first);
    ASSERT_TRUE(passed && *passed);
    {
        auto w = cache->try_write();
        ASSERT_TRUE(w);
        (*w)->insert(resolution_cache_key(other, a), **passed, caching::wall_now() + std::chrono::seconds(60));
    }
    const auto mismatch = resolve_directive_for_target_now(other, cache, first);
    ASSERT_TRUE(mismatch && !*mismatch);
    EXPECT_EQ(mismatch->error().kind(), Kind::DirectiveHostMismatch);
}

TEST(DirectiveResolution, PassthroughContextIsSeededFromTheResult) {
    const net::SocketAddress client{kClientIp, 50000};
    const net::SocketAddress server{net::Ipv4Address{10, 1, 2, 3}, 5432};
    const DirectiveResolution ok(test::sample_directive());
    const DirectiveResolution failed(tl::make_unexpected(DirectiveResolutionError::directive_host_mismatch("m")));

    BaseContext a = new_base_context(ok, client, server, 8000, "db.internal");
    BaseContext b = new_base_context(failed, client, server, 8000, "db.internal");
    ASSERT_TRUE(a.directive);
    EXPECT_EQ(*a.directive, test::sample_directive());
    EXPECT_FALSE(b.directive);
    EXPECT_EQ(a.connection_id.size(), 36u);
    EXPECT_EQ(a.connection_id[14], '4');
    EXPECT_NE(a.connection_id, b.connection_id);
    EXPECT_NE(a.shared_slot, b.shared_slot);
    for (const BaseContext* ctx : {&a, &b}) {
        EXPECT_EQ(ctx->target_authority, "db.internal");
        EXPECT_EQ(ctx->client_addr, client);
        EXPECT_EQ(ctx->server_workload_addr, server);
        EXPECT_EQ(ctx->proxy_port, 8000);
        EXPECT_EQ(ctx->connect_timeout_secs, 15u);
        EXPECT_TRUE(ctx->injection_results.empty());
        EXPECT_EQ(ctx->protocol, ConnectionProtocol::Unspecified);
        EXPECT_EQ(ctx->result, controlplane::OutcomeResult::Passthrough);
        EXPECT_EQ(ctx->severity, directive::EventSeverity::Info);
        EXPECT_FALSE(ctx->server_workload_tls);
        EXPECT_FALSE(ctx->directive_request || ctx->event || ctx->server_workload_endpoint || ctx->error_message ||
                     ctx->error_detail || ctx->control_plane_client);
    }
}

}  // namespace
}  // namespace velder::proxy
