// Zarv functions against a fake HTTPS token endpoint: run once, their
// credential injected from the cache until its cache time ends.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "caching/fake_clock.hpp"
#include "logging/capture.hpp"
#include "proxy/protocols/http/filters/headers_injector.hpp"
#include "proxy/protocols/http/filters/zarv_function_executor.hpp"
#include "proxy/protocols/http/injection_test_support.hpp"
#include "support/fake_control_plane/https_server.hpp"
#include "support/fake_control_plane/test_pki.hpp"

namespace velder::proxy {
namespace {

using test::InjectionFixture;

struct TokenEndpoint {
    fakecp::TestCa ca;
    fakecp::HttpsServer server{ca.issue_server({.dns_names = {}, .ip_addresses = {"127.0.0.1"}})};
    std::atomic<int> issued{0};
    TokenEndpoint() { server.start(); }

    // POST /token answers "tok-1", "tok-2", … with `more` JSON members.
    void issue_numbered_tokens(const std::string& more = "") {
        server.set_handler("POST", "/token", [this, more](const fakecp::HttpRecord&) {
            return fakecp::HttpReply::json(R"({"access_token":"tok-)" + std::to_string(++issued) + "\"" + more + "}");
        });
    }
};

// A directive whose zarv function POSTs to the endpoint and whose header
// filter injects the token it yields.
directive::VelderDirective token_directive(std::uint16_t port, const std::string& path, const std::string& cache_with,
                                           const std::string& extra_filters = "",
                                           const std::string& extra_headers = "") {
    const std::string function = R"({"type":"credential","data":{"httpRequest":{"method":"POST","host":"127.0.0.1",
        "port":)" + std::to_string(port) + R"(,"path":")" + path + R"(","tls":true,"timeoutConnect":5,"timeout":20,
        "headers":[{"X-Client":"velder"})" + extra_headers + R"(],"template":{"type":"json","data":{"grant":"client_credentials"}},
        "httpInjectFilters":{"headers":[{"action":"replace","X-Secret":"$CLIENT_SECRET"}],
                             "queryParameters":[{"action":"replace","aud":"$CLIENT_SECRET"}],
                             "body":[{"action":"replace","path":"client","value":"$CLIENT_SECRET"}])" + extra_filters + R"(}},
        "responseQuery":[{"fieldTemplate":"Bearer $PROXY_TOKEN",
                          "valueCollect":{"type":"http.body","format":"json","path":"access_token"},
                          )" + cache_with + R"(}]}})";
    auto parsed = directive::parse_velder_directive(
        R"({"version":"1.0.0","id":"d1","issuedAt":"t0","expirationTime":"t1","targetWorkload":{"action":"forward",
            "filters":{"inject":{"http":{"headers":[{"action":"replace","Authorization":"$PROXY_TOKEN"}]}}}},
            "zarvFunctions":[)" + function + "]}");
    if (!parsed) throw std::logic_error("zarv directive does not parse");
    return std::move(*parsed);
}

// One workload request through the executor and the header injector.
std::optional<std::string> run_request(InjectionFixture& fx, const TokenEndpoint& endpoint) {
    fx.message.request->head.headers.remove("authorization");
    ZarvFunctionExecutor executor(fx.cache, test::fixed_gathering());
    executor.set_extra_root_pems({endpoint.ca.certificate_pem()});
    testing::block_on(executor.filter(fx.context, fx.message));
    fx.run<HeadersInjector>();
    auto v = fx.message.request->head.headers.get("authorization");
    return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
}

TEST(ZarvFunctionExecutor, RunsOnceAndInjectsFromTheCacheUntilItsCacheTimeEnds) {
    TokenEndpoint endpoint;
    endpoint.issue_numbered_tokens(R"(,"expires_in":3600)");
    InjectionFixture fx(token_directive(endpoint.server.port(), "/token",
                                        R"("cacheWith":{"type":"http.body","format":"json","path":"expires_in"})"));
    fx.credentials({{"CLIENT_SECRET", "cs 1/2"}});
    logging::CapturedLines log;
    EXPECT_EQ(run_request(fx, endpoint), "tok-1");
    EXPECT_EQ(run_request(fx, endpoint), "tok-1");
    EXPECT_EQ(endpoint.issued, 1);
    EXPECT_TRUE(log.has_message("ZarvFunctionExecutor (HTTP context) - zarv function result is cached, skipping execution"));
    EXPECT_FALSE(log.contains("tok-1"));

    // The function's own filters reached its request: header, query, body.
    auto calls = endpoint.server.requests("POST", "/token");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].header("x-secret"), "cs 1/2");
    EXPECT_EQ(calls[0].header("x-client"), "velder");
    EXPECT_EQ(calls[0].target, "/token?aud=cs+1%2F2");
    EXPECT_EQ(calls[0].body, R"({"client":"cs 1/2","grant":"client_credentials"})");
    EXPECT_EQ(calls[0].header("content-type"), "application/json");
}

TEST(ZarvFunctionExecutor, TheFunctionsRequestIsSignedWhenItsFiltersCarryASignature) {
    TokenEndpoint endpoint;
    endpoint.server.set_handler("POST", "/token", [](const fakecp::HttpRecord&) {
        return fakecp::HttpReply::json(R"({"access_token":"signed-token"})");
    });
    InjectionFixture fx(token_directive(
        endpoint.server.port(), "/token", R"("cacheDuration":60)",
        R"(,"signature":{"aws":{"version":"4","serviceName":"sts","region":"us-east-1","accessKeyId":"$AK",
            "secretAccessKey":"$SK","sessionToken":"$ST"}})",
        R"(,{"X-Name":"caf\u00e9"})"));
    fx.credentials({{"CLIENT_SECRET", "cs"}, {"AK", "AKIDZARV"}, {"SK", "secret"}, {"ST", "token"}});
    EXPECT_EQ(run_request(fx, endpoint), "signed-token");
    auto calls = endpoint.server.requests("POST", "/token");
    ASSERT_EQ(calls.size(), 1u);
    const auto auth = calls[0].header("authorization");
    ASSERT_TRUE(auth);
    EXPECT_TRUE(auth->starts_with("AWS4-HMAC-SHA256 Credential=AKIDZARV/")) << *auth;
    EXPECT_EQ(calls[0].header("x-amz-security-token"), "token");
    // A value that is not visible ASCII is sent but left out of the signature.
    EXPECT_EQ(calls[0].header("x-name"), "caf\xC3\xA9");
    EXPECT_NE(auth->find("SignedHeaders="), std::string::npos) << *auth;
    EXPECT_EQ(auth->find("x-name"), std::string::npos) << *auth;
    EXPECT_NE(auth->find(";x-secret"), std::string::npos) << *auth;
}

TEST(ZarvFunctionExecutor, AnExpiredResultRunsTheFunctionAgain) {
    TokenEndpoint endpoint;
    endpoint.issue_numbered_tokens();
    InjectionFixture fx(token_directive(endpoint.server.port(), "/token", R"("cacheDuration":300)"));
    fx.credentials({{"CLIENT_SECRET", "cs"}});
    EXPECT_EQ(run_request(fx, endpoint), "tok-1");
    // The cache time ends: every entry now lies in the past.
    testing::block_on([](caching::CredentialsCacheHandle cache) -> boost::asio::awaitable<void> {
        auto w = co_await cache->write();
        std::vector<std::pair<caching::CredentialsCacheKey, types::ReceivedCredential>> entries;
        auto keys = w->keys();
        auto values = w->values();
        for (std::size_t i = 0; i < keys.size(); ++i) entries.emplace_back(*keys[i], *values[i]);
        for (auto& [k, v] : entries) w->insert(k, v, caching::wall_now() - std::chrono::seconds(1));
    }(fx.cache));
    EXPECT_EQ(run_request(fx, endpoint), "tok-2");
    EXPECT_EQ(endpoint.issued, 2);
}

// The executor found the result cached, then it expired before the injector
// looked it up: the request is still injected with what the executor found,
// on the awaited path and on the one that finishes at once, and the function
// is not run again for it.
TEST(ZarvFunctionExecutor, AResultExpiringAfterTheExecutorFoundItCachedIsStillInjected) {
    TokenEndpoint endpoint;
    endpoint.issue_numbered_tokens();
    InjectionFixture fx(token_directive(endpoint.server.port(), "/token", R"("cacheDuration":300)"));
    fx.credentials({{"CLIENT_SECRET", "cs"}});
    caching::test::FakeClock clock;
    clock.set(caching::wall_now());
    fx.cache = caching::make_cache_handle(std::make_unique<caching::CredentialsTtlMap>(clock.fn()));
    assessment::Assessments resolved_with;
    resolved_with.agent_assessment.velder_version = "test";
    fx.context.assessments = std::make_shared<const assessment::Assessments>(resolved_with);
    ASSERT_EQ(run_request(fx, endpoint), "tok-1");

    ZarvFunctionExecutor executor(fx.cache, test::fixed_gathering());
    executor.set_extra_root_pems({endpoint.ca.certificate_pem()});
    for (const bool at_once : {false, true}) {
        SCOPED_TRACE(at_once ? "at once" : "awaited");
        HttpFilterContext context = fx.context;
        context.credentials_instant.reset();
        context.injection_results.clear();
        fx.message.request->head.headers.remove("authorization");
        // Well inside the result's cache time (which the function's response
        // dated by the system clock).
        clock.set(caching::wall_now());
        HeadersInjector headers(fx.cache, test::fixed_gathering());
        if (at_once) {
            ASSERT_EQ(executor.filter_now(context, fx.message), HttpFilter::Now::done);
            clock.advance(std::chrono::seconds(301));
            EXPECT_EQ(headers.filter_now(context, fx.message), HttpFilter::Now::done);
        } else {
            testing::block_on(executor.filter(context, fx.message));
            clock.advance(std::chrono::seconds(301));
            testing::block_on(headers.filter(context, fx.message));
        }
        EXPECT_EQ(fx.message.request->head.headers.get("authorization"), "tok-1");
        EXPECT_EQ(context.injection_results, std::vector<bool>{true});
        EXPECT_FALSE(context.error_message) << *context.error_message;
    }
    EXPECT_EQ(endpoint.issued, 1);
}

TEST(ZarvFunctionExecutor, RedirectIsNotFollowedAndFailuresNameHostAndPortOnly) {
    TokenEndpoint endpoint;
    endpoint.server.set_handler("POST", "/token", [](const fakecp::HttpRecord&) {
        return fakecp::HttpReply::with_status(302, R"({"access_token":"from-redirect"})")
            .header("Location", "/elsewhere")
            .header("Content-Type", "application/json");
    });
    {
        InjectionFixture fx(token_directive(endpoint.server.port(), "/token", R"("cacheDuration":60)"));
        fx.credentials({{"CLIENT_SECRET", "cs"}});
        EXPECT_EQ(run_request(fx, endpoint), "from-redirect");
        EXPECT_TRUE(endpoint.server.requests("POST", "/elsewhere").empty());
    }
    {
        // Nothing listens on the port any more.
        const auto port = endpoint.server.port();
        endpoint.server.stop();
        InjectionFixture fx(token_directive(port, "/token?key=QUERYSECRET", R"("cacheDuration":60)"));
        fx.credentials({{"CLIENT_SECRET", "cs"}});
        logging::CapturedLines log;
        ZarvFunctionExecutor executor(fx.cache, test::fixed_gathering());
        testing::block_on(executor.filter(fx.context, fx.message));
        ASSERT_TRUE(fx.context.error_message);
        EXPECT_TRUE(fx.context.error_message->starts_with("Error running zarv function executable: "))
            << *fx.context.error_message;
        EXPECT_NE(fx.context.error_message->find("127.0.0.1:" + std::to_string(port)), std::string::npos)
            << *fx.context.error_message;
        EXPECT_EQ(fx.context.error_message->find("QUERYSECRET"), std::string::npos) << *fx.context.error_message;
        EXPECT_FALSE(log.contains("QUERYSECRET"));
        EXPECT_EQ(fx.context.severity, directive::EventSeverity::Error);
    }
}

}  // namespace
}  // namespace velder::proxy
