// Header and query-parameter injection into a request.
#include <gtest/gtest.h>

#include "caching/fake_clock.hpp"
#include "logging/capture.hpp"
#include "proxy/protocols/http/filters/headers_injector.hpp"
#include "proxy/protocols/http/filters/query_parameters_injector.hpp"
#include "credential_resolver/query_injection.hpp"
#include "proxy/protocols/http/injection_test_support.hpp"

namespace velder::proxy {
namespace {

using test::http_inject_directive;
using test::InjectionFixture;

WorkloadMessage request_message_for_test() {
    WorkloadMessage m;
    m.request.emplace();
    m.request->head.headers.append("Host", "api.example.com");
    return m;
}

TEST(HeadersInjector, ReplacesEveryCaseOfTheNameAndDeleteRemovesEveryValue) {
    InjectionFixture fx(http_inject_directive(R"({"headers":[
        {"action":"replace","X-Auth":"Basic $USER:$PASS"},
        {"action":"replace","X-Twice":"first"},{"action":"replace","x-twice":"second"},
        {"action":"delete","Cookie":"ignored"}]})"));
    auto& headers = fx.message.request->head.headers;
    headers.append("x-AUTH", "from-workload");
    headers.append("cookie", "a=1");
    headers.append("Cookie", "b=2");
    fx.credentials({{"USER", "alice"}, {"PASS", "s3cr3t"}});
    logging::CapturedLines log;
    fx.run<HeadersInjector>();
    EXPECT_EQ(headers.get_all("x-auth"), std::vector<std::string_view>{"Basic alice:s3cr3t"});
    EXPECT_EQ(headers.get_all("x-twice"), std::vector<std::string_view>{"second"});
    EXPECT_FALSE(headers.contains("cookie"));
    EXPECT_EQ(fx.context.injection_results, std::vector<bool>{true});
    EXPECT_EQ(fx.context.result, controlplane::OutcomeResult::Modified);
    EXPECT_FALSE(log.contains("s3cr3t"));
}

// The credentials are asked for with the assessments the directive was
// resolved with; with debug logging on they are gathered again (the
// gathering's debug lines stay as they were).
TEST(HeadersInjector, UsesTheAssessmentsTheDirectiveWasResolvedWith) {
    for (const auto level : {logging::Level::info, logging::Level::debug}) {
        InjectionFixture fx(http_inject_directive(R"({"headers":[{"action":"replace","X-Auth":"$T"}]})"));
        assessment::Assessments resolved_with;
        resolved_with.agent_assessment.velder_version = "resolved-with";
        fx.context.assessments = std::make_shared<const assessment::Assessments>(resolved_with);
        std::string agent_sent;
        fx.cp->expect_get_credentials().will([&agent_sent](std::string, std::string, std::string agent, std::string,
                                                           std::vector<std::string>,
                                                           controlplane::CollectedDataList) -> testing::CredentialsOutcome {
            agent_sent = agent;
            controlplane::CredentialsResult r;
            r.credentials.push_back({"T", "v", false});
            r.ttl_secs = 60;
            return r;
        });
        logging::CapturedLines log{level};
        fx.run<HeadersInjector>();
        EXPECT_EQ(fx.message.request->head.headers.get("x-auth"), "v");
        const bool debug = level == logging::Level::debug;
        EXPECT_EQ(agent_sent.find("resolved-with") != std::string::npos, !debug) << agent_sent;
        EXPECT_EQ(agent_sent.find("\"test\"") != std::string::npos, debug) << agent_sent;
    }
}

// Credentials go only to the origin their directive was asked for (host,
// port, TLS or not) or to the one its service endpoint names; anything else
// injects nothing and is reported as a host mismatch.
TEST(HeadersInjector, CredentialsGoOnlyToTheOriginTheDirectiveNames) {
    const Origin asked{OriginScheme::https, "api.example.com", 443};
    directive::VelderDirectiveServerWorkloadServiceEndpoint endpoint;
    endpoint.host = "api.example.com";
    endpoint.port = 8080;
    endpoint.tls = false;
    struct Case {
        const char* name;
        bool with_endpoint;
        Origin destination;
        bool injected;
    } cases[] = {
        {"the origin asked for", false, asked, true},
        {"plain text to the same port", false, {OriginScheme::http, "api.example.com", 443}, false},
        {"plain text to the default port", false, {OriginScheme::http, "api.example.com", 80}, false},
        {"another port", false, {OriginScheme::https, "api.example.com", 8443}, false},
        {"another host", false, {OriginScheme::https, "evil.example", 443}, false},
        {"the endpoint", true, {OriginScheme::http, "api.example.com", 8080}, true},
        {"the endpoint's port over TLS", true, {OriginScheme::https, "api.example.com", 8080}, false},
        {"the origin, not the endpoint", true, asked, false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        auto d = http_inject_directive(R"({"headers":[{"action":"replace","X-Api-Key":"$KEY"}]})");
        if (k.with_endpoint) d.server_workload.service_endpoint = endpoint;
        InjectionFixture fx(std::move(d));
        fx.context.origin = asked;
        fx.context.destination = k.destination;
        if (k.injected) {
            fx.credentials({{"KEY", "s3cr3t"}});
        } else {
            fx.cp->expect_get_credentials().never();
        }
        logging::CapturedLines log;
        fx.run<HeadersInjector>();
        fx.cp->checkpoint();
        EXPECT_EQ(fx.message.request->head.headers.get("x-api-key"),
                  k.injected ? std::optional<std::string_view>("s3cr3t") : std::nullopt);
        EXPECT_EQ(fx.context.injection_results, std::vector<bool>{k.injected});
        if (k.injected) continue;
        const Origin expected = k.with_endpoint ? Origin{OriginScheme::http, "api.example.com", 8080} : asked;
        EXPECT_EQ(fx.context.error_message, "Korvel: Directive host doesn't match original host: Directive origin '" +
                                                origin_text(expected) + "' does not match the destination '" +
                                                origin_text(k.destination) + "'.");
        EXPECT_EQ(fx.context.severity, directive::EventSeverity::Error);
    }

    // Credentials cached for the origin do not reach another destination
    // without waiting either.
    logging::CapturedLines log{logging::Level::info};
    InjectionFixture fx(http_inject_directive(R"({"headers":[{"action":"replace","X-Api-Key":"$KEY"}]})"));
    fx.context.assessments = std::make_shared<const assessment::Assessments>();
    fx.context.origin = asked;
    fx.context.destination = asked;
    fx.credentials({{"KEY", "s3cr3t"}});
    fx.run<HeadersInjector>();
    ASSERT_EQ(fx.message.request->head.headers.get("x-api-key"), std::optional<std::string_view>("s3cr3t"));
    HeadersInjector injector(fx.cache, test::fixed_gathering());
    WorkloadMessage again = request_message_for_test();
    fx.context.destination = Origin{OriginScheme::http, "api.example.com", 80};
    EXPECT_EQ(injector.filter_now(fx.context, again), HttpFilter::Now::must_wait);
    EXPECT_FALSE(again.request->head.headers.contains("x-api-key"));
    fx.context.destination = asked;
    EXPECT_EQ(injector.filter_now(fx.context, again), HttpFilter::Now::done);
    EXPECT_TRUE(again.request->head.headers.contains("x-api-key"));
}

TEST(HeadersInjector, AFilterThatCannotBeAppliedFailsTheStep) {
    InjectionFixture fx(http_inject_directive(R"({"headers":[
        {"action":"replace","X-Bad":"$V"},{"action":"replace","X-Good":"ok"}]})"));
    fx.credentials({{"V", "line\nbreak"}});
    logging::CapturedLines log;
    fx.run<HeadersInjector>();
    EXPECT_FALSE(fx.message.request->head.headers.contains("x-bad"));
    EXPECT_EQ(fx.message.request->head.headers.get("x-good"), "ok");
    EXPECT_EQ(fx.context.injection_results, std::vector<bool>{false});
    EXPECT_EQ(fx.context.severity, directive::EventSeverity::Error);
    EXPECT_EQ(fx.context.error_message, "Header injection error: failed to parse header value");
    EXPECT_TRUE(log.has_message("Header injection error: failed to parse header value"));
}

TEST(HeadersInjector, ResolverFailureLeavesHeadersAndRecordsFalse) {
    InjectionFixture fx(http_inject_directive(R"({"headers":[{"action":"replace","X-A":"$PROXY_T"}]})"));
    logging::CapturedLines log;
    fx.run<HeadersInjector>();
    EXPECT_FALSE(fx.message.request->head.headers.contains("x-a"));
    EXPECT_EQ(fx.context.injection_results, std::vector<bool>{false});
    EXPECT_EQ(fx.context.error_message, "Found unresolved zarv function variables in filter: PROXY_T");
    EXPECT_TRUE(log.has_message("Resolve variables failed: Found unresolved zarv function variables in filter: PROXY_T"));
}

TEST(HeadersInjector, DatabaseInjectPartIsNotForHttp) {
    InjectionFixture fx(test::directive_with_target(
        R"({"action":"forward","filters":{"inject":{"postgres":{"username":"u","password":"$P"}}}})"));
    logging::CapturedLines log;
    fx.run<HeadersInjector>();
    EXPECT_TRUE(fx.context.injection_results.empty());
    EXPECT_TRUE(log.has_message("No HTTP Headers injection in the directive."));
}

TEST(QueryRewrite, InjectedPairsFirstThenUntouchedPairsAsTheyWere) {
    using types::InjectAction;
    const std::vector<types::QueryParamFilter> filters{{"p", "a b/c", InjectAction::Replace},
                                                       {"k", "1", InjectAction::Replace},
                                                       {"k", "2", InjectAction::Replace},
                                                       {" n", "", InjectAction::Delete}};
    struct Case {
        std::string target, expected;
    } cases[] = {
        {"/x?a=1&p=old&a=2&%20n=gone&b=%7e+y", "/x?p=a+b%2Fc&k=1&k=2&a=1&a=2&b=%7e+y"},
        {"/x", "/x?p=a+b%2Fc&k=1&k=2"},
        {"/x?#frag", "/x?p=a+b%2Fc&k=1&k=2"},
        {"HTTP://API.Example:80/a/../b?z=1#f", "http://api.example/b?p=a+b%2Fc&k=1&k=2&z=1"},
    };
    for (const auto& c : cases) {
        auto r = credential_resolver::rewrite_query(c.target, filters);
        ASSERT_TRUE(r) << c.target << ": " << r.error();
        EXPECT_EQ(*r, c.expected) << c.target;
    }
    // Only a Delete filter: the other pairs stay, the named ones go.
    EXPECT_EQ(*credential_resolver::rewrite_query("/x?a=1&d=2&d=3", {{"d", "", InjectAction::Delete}}), "/x?a=1");
}

TEST(QueryParametersInjector, UnparsableUriFailsTheStepAndKeepsTheUri) {
    InjectionFixture fx(http_inject_directive(R"({"queryParameters":[{"action":"replace","key":"$K"}]})"));
    fx.credentials({{"K", "v"}});
    fx.message.request->head.target = "http://[::1/x?a=1";
    logging::CapturedLines log;
    fx.run<QueryParametersInjector>();
    EXPECT_EQ(fx.message.request->head.target, "http://[::1/x?a=1");
    EXPECT_EQ(fx.context.injection_results, std::vector<bool>{false});
    EXPECT_EQ(fx.context.severity, directive::EventSeverity::Error);
    ASSERT_TRUE(fx.context.error_message);
    EXPECT_TRUE(fx.context.error_message->starts_with("Could not parse URL for query replacement: "));
}

TEST(QueryParametersInjector, InjectsAndLogsThePathOnly) {
    InjectionFixture fx(http_inject_directive(R"({"queryParameters":[{"action":"replace","key":"$K"}]})"));
    fx.credentials({{"K", "s3cr3t"}});
    fx.message.request->head.target = "http://api.example.com:80/v1/items?key=workload&a=1&a=2";
    logging::CapturedLines log;
    fx.run<QueryParametersInjector>();
    EXPECT_EQ(fx.message.request->head.target, "http://api.example.com/v1/items?key=s3cr3t&a=1&a=2");
    EXPECT_EQ(fx.context.injection_results, std::vector<bool>{true});
    EXPECT_TRUE(log.has_message("Replacing URI Query Parameters for http://api.example.com:80/v1/items"));
    EXPECT_FALSE(log.contains("s3cr3t"));
}

// With every credential cached, the injectors finish at once with what the
// awaited filters give. A miss changes nothing and leaves it to the awaited
// filters; so do another directive or other assessments, whose credentials
// are cached apart.
TEST(HeadersInjector, CachedCredentialsInjectAtOnceAndAMissChangesNothing) {
    const auto directive = http_inject_directive(R"({"headers":[{"action":"replace","X-Auth":"Bearer $T"}],
        "queryParameters":[{"action":"replace","k":"$T"}]})");
    InjectionFixture fx(directive::clone_velder_directive(directive));
    caching::test::FakeClock clock;
    clock.set(caching::wall_now());
    fx.cache = caching::make_cache_handle(std::make_unique<caching::CredentialsTtlMap>(clock.fn()));
    fx.cp->expect_get_credentials().once().will([](std::string, std::string, std::string, std::string,
                                                   std::vector<std::string> names,
                                                   controlplane::CollectedDataList) -> testing::CredentialsOutcome {
        EXPECT_EQ(names, std::vector<std::string>{"T"});
        controlplane::CredentialsResult r;
        r.credentials.push_back({"T", "v1", false});
        r.ttl_secs = 60;
        return r;
    });
    assessment::Assessments resolved_with;
    resolved_with.agent_assessment.velder_version = "resolved-with";
    fx.context.assessments = std::make_shared<const assessment::Assessments>(resolved_with);
    auto fresh_request = [&fx] {
        fx.message.request.emplace();
        fx.message.request->head.headers.append("Host", "api.example.com");
        fx.message.request->head.target = "/p?a=1";
    };
    auto untouched = [&fx] {
        const auto& head = fx.message.request->head;
        return head.target == "/p?a=1" && !head.headers.contains("x-auth");
    };
    fresh_request();
    logging::CapturedLines log(logging::Level::info);

    HeadersInjector headers(fx.cache, test::fixed_gathering());
    QueryParametersInjector query(fx.cache, test::fixed_gathering());
    EXPECT_EQ(headers.filter_now(fx.context, fx.message), HttpFilter::Now::must_wait);
    EXPECT_TRUE(untouched());
    EXPECT_TRUE(fx.context.injection_results.empty());
    testing::block_on(headers.filter(fx.context, fx.message));
    testing::block_on(query.filter(fx.context, fx.message));
    const std::string awaited_target = fx.message.request->head.target;
    ASSERT_EQ(fx.message.request->head.headers.get("x-auth"), "Bearer v1");
    const std::vector<std::string> awaited_log = log.messages();

    fresh_request();
    fx.context.injection_results.clear();
    log.clear();
    EXPECT_EQ(headers.filter_now(fx.context, fx.message), HttpFilter::Now::done);
    EXPECT_EQ(query.filter_now(fx.context, fx.message), HttpFilter::Now::done);
    EXPECT_EQ(fx.message.request->head.headers.get("x-auth"), "Bearer v1");
    EXPECT_EQ(fx.message.request->head.target, awaited_target);
    EXPECT_EQ(fx.context.injection_results, (std::vector<bool>{true, true}));
    EXPECT_EQ(log.messages(), awaited_log);
    fx.cp->checkpoint();

    // A credential stored anew is the one injected; an expired one is fetched
    // again by the awaited filter.
    const auto key_context = caching::make_credentials_request_context(
        "d1", credential_resolver::assessment_texts(resolved_with), nullptr);
    testing::block_on(caching::cache_credentials(fx.cache, key_context, {{"T", "v2", 0}}, 60, clock.now()));
    fresh_request();
    EXPECT_EQ(headers.filter_now(fx.context, fx.message), HttpFilter::Now::done);
    EXPECT_EQ(fx.message.request->head.headers.get("x-auth"), "Bearer v2");
    clock.advance(std::chrono::seconds(61));
    fresh_request();
    EXPECT_EQ(headers.filter_now(fx.context, fx.message), HttpFilter::Now::must_wait);
    EXPECT_TRUE(untouched());

    struct Case {
        const char* name;
        const char* directive_id;
        const char* version;
    } const apart[] = {{"directive", "d2", "resolved-with"}, {"assessments", "d1", "other"}};
    for (const auto& k : apart) {
        SCOPED_TRACE(k.name);
        auto other = directive::clone_velder_directive(directive);
        other.id = k.directive_id;
        fx.context.directive = std::make_shared<const directive::VelderDirective>(std::move(other));
        assessment::Assessments a;
        a.agent_assessment.velder_version = k.version;
        fx.context.assessments = std::make_shared<const assessment::Assessments>(a);
        fresh_request();
        EXPECT_EQ(headers.filter_now(fx.context, fx.message), HttpFilter::Now::must_wait);
        EXPECT_TRUE(untouched());
    }
}

}  // namespace
}  // namespace velder::proxy
