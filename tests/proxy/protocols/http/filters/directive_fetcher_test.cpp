// The directive of a request: its target from the Host, the resolution and
// how each failure is recorded.
#include "proxy/protocols/http/filters/directive_fetcher.hpp"

#include <gtest/gtest.h>

#include "caching/directive_cache.hpp"
#include "directive/directive_request.hpp"
#include "filter_test_support.hpp"
#include "logging/capture.hpp"
#include "proxy/connections/base_context_test_support.hpp"
#include "proxy/protocols/http/filters/host_header_checker.hpp"
#include "testing/mock_control_plane_client.hpp"

namespace velder::proxy {
namespace {

using test::new_context;
using test::request_message;
using test::run;
using velder::testing::DirectiveOutcome;
using velder::testing::MockControlPlaneClient;

TEST(DirectiveFetcher, TargetComesFromTheFirstHostAndForwardedProto) {
    struct Case {
        std::vector<ContextHeader> headers;
        std::string host;  // or the error text
        std::uint16_t port;
    } cases[] = {
        {{{"host", "api.example"}}, "api.example", 80},
        {{{"host", "api.example"}, {"x-forwarded-proto", "https"}}, "api.example", 443},
        {{{"host", "api.example"}, {"x-forwarded-proto", "HTTPS"}}, "api.example", 443},
        {{{"host", "api.example"}, {"x-forwarded-proto", "ws"}}, "api.example", 80},
        {{{"host", "api.example:8443"}, {"x-forwarded-proto", "http"}}, "api.example", 8443},
        {{{"host", "a.example"}, {"host", "b.example"}}, "a.example", 80},
        {{}, "Missing host Header!", 0},
        {{{"host", "a:b:c"}}, "invalid port in authority", 0},
        {{{"host", "evil.example:443:@api.example"}}, "invalid port in authority", 0},
    };
    for (const auto& k : cases) {
        auto c = new_context();
        c.headers = k.headers;
        auto t = resolve_target_from_host_header(c);
        if (k.port == 0) {
            ASSERT_FALSE(t);
            EXPECT_EQ(t.error(), k.host);
        } else {
            ASSERT_TRUE(t) << k.host;
            EXPECT_EQ(t->host, k.host);
            EXPECT_EQ(t->port, k.port);
        }
    }
}

// Behind the Host check, the directive is asked for the authority the check
// read, and never for a request the check refused.
TEST(DirectiveFetcher, AsksForTheAuthorityTheHostCheckRead) {
    struct Case {
        const char* name;
        WorkloadMessage message;
        std::string host;  // empty: refused, nothing asked
        std::uint16_t port;
    };
    auto h2 = request_message("GET", "/x", {{"host", "[0::1]:81"}});
    h2.request->head.version = 20;
    h2.request->head.authority = "[0::1]:81";
    h2.request->head.scheme = "https";
    std::vector<Case> cases;
    cases.push_back({"origin form", request_message("GET", "/", {{"Host", "API.example:8443"}}), "API.example", 8443});
    cases.push_back({"forwarded https",
                     request_message("GET", "/", {{"Host", "api.example"}, {"X-Forwarded-Proto", "https"}}),
                     "api.example", 443});
    cases.push_back({"absolute form", request_message("GET", "https://u:p@api.example/x", {{"Host", "api.example"}}),
                     "api.example", 443});
    cases.push_back({"HTTP/2", std::move(h2), "::1", 81});
    cases.push_back({"absolute form, scheme in capitals",
                     request_message("GET", "HTTPS://api.example/x", {{"Host", "api.example"}}), "api.example", 443});
    cases.push_back({"hostile Host", request_message("GET", "/", {{"Host", "evil.example:443:@api.example"}}), "", 0});
    for (auto& k : cases) {
        SCOPED_TRACE(k.name);
        auto cp = std::make_shared<MockControlPlaneClient>();
        std::string sent;
        if (k.host.empty()) {
            cp->expect_get_directive().never();
        } else {
            cp->expect_get_directive().once().will(
                [&](std::string request, std::string, std::string) -> DirectiveOutcome {
                    sent = request;
                    return tl::unexpected(controlplane::CommandsError::broken_channel());
                });
        }
        auto c = new_context();
        c.control_plane_client = cp;
        c.headers.clear();
        for (const auto& f : k.message.request->head.headers) c.headers.emplace_back(ascii_lowercase(f.name), f.value);
        HostHeaderChecker checker;
        DirectiveFetcher fetcher(caching::directive_cache(true));
        run(checker, c, k.message);
        run(fetcher, c, k.message);
        cp->checkpoint();
        if (k.host.empty()) {
            EXPECT_FALSE(c.directive_request.has_value());
            continue;
        }
        EXPECT_NE(sent.find("\"targetHost\":\"" + k.host + "\""), std::string::npos) << sent;
        EXPECT_NE(sent.find("\"targetPort\":" + std::to_string(k.port)), std::string::npos) << sent;
    }
}

directive::VelderDirective directive_for(std::string endpoint_host) {
    auto d = test::sample_directive();
    d.server_workload.service_endpoint->host = std::move(endpoint_host);
    return d;
}

TEST(DirectiveFetcher, ResolvesAndRecordsEachKindOfFailure) {
    struct Case {
        const char* name;
        DirectiveOutcome answer;
        bool stored;
        directive::EventSeverity severity;
        std::optional<std::string> error_message;
        const char* log_line;  // or empty
    };
    const Case cases[] = {
        {"resolved", controlplane::DirectiveResult{directive_for("api.example"), std::nullopt}, true,
         directive::EventSeverity::Info, std::nullopt, ""},
        {"no directive", tl::unexpected(controlplane::CommandsError::broken_channel()), false,
         directive::EventSeverity::Warning, std::nullopt, ""},
        {"host mismatch", controlplane::DirectiveResult{directive_for("other.example"), std::nullopt}, false,
         directive::EventSeverity::Error,
         "Korvel: Directive host doesn't match original host: Directive host 'other.example' does not match the "
         "original host 'api.example'.",
         "Directive host 'other.example' does not match the original host 'api.example'"},
        {"invalid host", controlplane::DirectiveResult{directive_for("bad_host"), std::nullopt}, false,
         directive::EventSeverity::Error, "Korvel: Unable to parse directive.",
         "Unable to parse directive: Invalid hostname bad_host"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        logging::CapturedLines log;
        auto cp = std::make_shared<MockControlPlaneClient>();
        std::string sent;
        cp->expect_get_directive().once().will([&](std::string request, std::string, std::string) {
            sent = request;
            return k.answer;
        });
        auto c = new_context();
        c.control_plane_client = cp;
        c.headers = {{"host", "api.example"}};
        auto m = request_message("GET", "/", {{"Host", "api.example"}});
        DirectiveFetcher fetcher(caching::directive_cache(true));
        run(fetcher, c, m);
        cp->checkpoint();

        ASSERT_TRUE(c.directive_request.has_value());
        EXPECT_EQ(directive::directive_request_to_json(*c.directive_request),
                  R"({"network":{"proxyPort":8000,"sourceIP":"10.1.2.3","sourcePort":40000,"targetHost":"api.example",)"
                  R"("targetPort":80,"transportProtocol":"TCP"},"version":"1.0.0"})");
        EXPECT_NE(sent.find("\"targetHost\":\"api.example\""), std::string::npos);
        EXPECT_EQ(c.directive != nullptr, k.stored);
        EXPECT_EQ(c.severity, k.severity);
        EXPECT_EQ(c.error_message, k.error_message);
        if (*k.log_line) EXPECT_TRUE(log.has_message(k.log_line));
        EXPECT_TRUE(log.has_message("DirectiveFetcher filter end."));
    }
}

// With the directive cached the fetcher finishes at once, recording what the
// awaited filter records; a miss changes nothing and leaves it to the latter.
// Behind the Host check (an origin decided) as on its own.
TEST(DirectiveFetcher, WarmCachesFinishAtOnceAndAMissChangesNothing) {
    for (const bool behind_host_check : {false, true}) {
        SCOPED_TRACE(behind_host_check ? "origin decided" : "Host only");
        logging::CapturedLines log(logging::Level::info);
        auto cp = std::make_shared<MockControlPlaneClient>();
        cp->expect_get_directive().once().will([](std::string, std::string, std::string) -> DirectiveOutcome {
            return controlplane::DirectiveResult{directive_for("api.example"), 60};
        });
        DirectiveFetcher fetcher(
            caching::make_cache_handle<caching::DirectiveTtlCache>(std::make_unique<caching::DirectiveTtlMap>()));
        auto fresh = [&](const char* host) {
            auto c = new_context();
            c.control_plane_client = cp;
            c.headers = {{"host", host}};
            if (behind_host_check) c.origin = Origin{OriginScheme::http, host, 80};
            return c;
        };
        auto m = request_message("GET", "/", {{"Host", "api.example"}});

        auto cold = fresh("api.example");
        EXPECT_EQ(fetcher.filter_now(cold, m), HttpFilter::Now::must_wait);
        EXPECT_FALSE(cold.directive_request || cold.assessments || cold.directive);
        run(fetcher, cold, m);
        ASSERT_TRUE(cold.directive && cold.assessments);

        auto warm = fresh("api.example");
        EXPECT_EQ(fetcher.filter_now(warm, m), HttpFilter::Now::done);
        ASSERT_TRUE(warm.directive && warm.assessments);
        EXPECT_EQ(*warm.directive, *cold.directive);
        EXPECT_EQ(warm.directive_request, cold.directive_request);
        EXPECT_EQ(*warm.assessments, *cold.assessments);
        EXPECT_EQ(warm.severity, cold.severity);
        EXPECT_FALSE(warm.error_message);

        // Another target misses: nothing changes.
        auto other = fresh("other.example");
        EXPECT_EQ(fetcher.filter_now(other, m), HttpFilter::Now::must_wait);
        EXPECT_FALSE(other.directive_request || other.assessments || other.directive);
        cp->checkpoint();
    }
}

// A tunnel's request keeps the tunnel's directive and takes the assessments
// the thread has at hand, as a plain request to the same client would; with
// none at hand it goes on without them.
TEST(DirectiveFetcher, ATunnelsRequestTakesTheAssessmentsAtHand) {
    auto cp = std::make_shared<MockControlPlaneClient>();
    cp->expect_get_directive().once().will([](std::string, std::string, std::string) -> DirectiveOutcome {
        return controlplane::DirectiveResult{directive_for("api.example"), 60};
    });
    DirectiveFetcher fetcher(
        caching::make_cache_handle<caching::DirectiveTtlCache>(std::make_unique<caching::DirectiveTtlMap>()));
    auto m = request_message("GET", "/", {{"Host", "api.example"}});
    const auto tunnel_directive = std::make_shared<const directive::VelderDirective>(test::sample_directive());

    auto plain = new_context();
    plain.control_plane_client = cp;
    plain.headers = {{"host", "api.example"}};
    run(fetcher, plain, m);
    ASSERT_TRUE(plain.assessments && plain.directive_request);

    auto tunnel = new_context();
    tunnel.control_plane_client = cp;
    tunnel.headers = {{"host", "api.example"}};
    tunnel.directive = tunnel_directive;
    tunnel.directive_request = plain.directive_request;
    EXPECT_EQ(fetcher.filter_now(tunnel, m), HttpFilter::Now::done);
    EXPECT_EQ(tunnel.directive, tunnel_directive);
    ASSERT_TRUE(tunnel.assessments);
    EXPECT_EQ(*tunnel.assessments, *plain.assessments);

    // With debug lines on nothing is gathered without waiting.
    logging::CapturedLines debug(logging::Level::debug);
    auto logged = new_context();
    logged.directive = tunnel_directive;
    logged.directive_request = plain.directive_request;
    EXPECT_EQ(fetcher.filter_now(logged, m), HttpFilter::Now::done);
    EXPECT_FALSE(logged.assessments);
    EXPECT_EQ(logged.directive, tunnel_directive);
}

TEST(DirectiveFetcher, SkipsAnsweredRequestsAndTunnelDirectives) {
    auto cp = std::make_shared<MockControlPlaneClient>();
    cp->expect_get_directive().never();
    DirectiveFetcher fetcher(caching::directive_cache(true));

    auto tunnel = new_context();
    tunnel.control_plane_client = cp;
    tunnel.headers = {{"host", "api.example"}};
    tunnel.directive = std::make_shared<const directive::VelderDirective>(test::sample_directive());
    auto m = request_message("GET", "/", {{"Host", "api.example"}});
    run(fetcher, tunnel, m);
    EXPECT_FALSE(tunnel.directive_request.has_value());

    auto answered = new_context();
    answered.control_plane_client = cp;
    WorkloadMessage none;
    run(fetcher, answered, none);
    EXPECT_FALSE(answered.directive_request.has_value());

    logging::CapturedLines log;
    auto unusable = new_context();
    unusable.control_plane_client = cp;
    unusable.uri = "http://x/";
    unusable.headers = {{"host", "evil.example:443:@api.example"}};
    run(fetcher, unusable, m);
    EXPECT_TRUE(log.has_message("Could not build directive req for http://x/: invalid port in authority"));
    EXPECT_EQ(unusable.severity, directive::EventSeverity::Warning);
    EXPECT_FALSE(unusable.directive_request.has_value());
    cp->checkpoint();
}

}  // namespace
}  // namespace velder::proxy
