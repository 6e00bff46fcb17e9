// The token fetch against the fake control plane over loopback HTTPS.
#include "controlplane/token_fetcher.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <functional>
#include <string>

#include "controlplane/checked_keys.hpp"
#include "controlplane/token_test_support.hpp"
#include "logging/capture.hpp"
#include "testing/block_on.hpp"
#include "base/user_agent.hpp"

namespace velder::controlplane {
namespace {

using namespace std::chrono;
using fakecp::FakeControlPlane;
using fakecp::HttpReply;
using fakecp::JwtAlg;
using fakecp::kJwksPath;
using fakecp::kTokenPath;
using test::fake_fetcher;
using test::fresh_fake;
using test::ip_base;

tl::expected<ValidatedToken, TokenError> fetch(const TokenFetcher& fetcher) {
    return testing::block_on(fetcher.fetch_token());
}

UtcSeconds floor_now() { return floor<seconds>(system_clock::now()); }

std::string none_token(const FakeControlPlane& fake, std::string_view alg) {
    auto claims = fake.claims(fake.token_settings());
    std::string header = R"({"alg":")" + std::string(alg) + R"(","kid":")" + fake.keys().kid(JwtAlg::RS256) + "\"}";
    return fakecp::base64url(header) + "." + fakecp::base64url(boost::json::serialize(claims)) + ".";
}

TEST(TokenFetcher, AcceptsRs256AndEs256TokensAndSendsTheExpectedRequests) {
    auto& fake = fresh_fake();
    for (JwtAlg alg : {JwtAlg::RS256, JwtAlg::ES256}) {
        SCOPED_TRACE(std::string(fakecp::alg_name(alg)));
        fake.https().clear_requests();
        auto settings = fake.token_settings();
        settings.alg = alg;
        settings.expires_in = 120;
        settings.exp_in = -30s;  // within the leeway
        fake.set_token_settings(settings);
        logging::CapturedLines log;

        const auto before = floor_now();
        auto token = fetch(fake_fetcher());
        const auto after = floor_now();
        ASSERT_TRUE(token.has_value()) << token.error().message();
        EXPECT_EQ(jws_algorithm_name(token->header.alg), fakecp::alg_name(alg));
        EXPECT_EQ(token->header.kid, fake.keys().kid(alg));
        EXPECT_EQ(token->claims.iss, ip_base());
        EXPECT_EQ(token->claims.tenant, "acme");
        EXPECT_EQ(token->claims.aud, "korvel-cloud");
        EXPECT_GE(token->expires_at, before + 120s);
        EXPECT_LE(token->expires_at, after + 120s);
        EXPECT_EQ(std::count(token->access_token.begin(), token->access_token.end(), '.'), 2);

        auto posts = fake.https().requests("POST", kTokenPath);
        ASSERT_EQ(posts.size(), 1u);
        EXPECT_EQ(posts[0].header("content-type"), "application/json");
        EXPECT_EQ(posts[0].header("x-korvel-velder"), "1.25.3544");
        EXPECT_EQ(posts[0].header("user-agent"), testing::block_on(base::get_shared_user_agent()));
        EXPECT_EQ(posts[0].body, "");
        auto gets = fake.https().requests("GET", kJwksPath);
        ASSERT_EQ(gets.size(), 1u);
        EXPECT_FALSE(gets[0].header("user-agent").has_value());

        EXPECT_TRUE(log.has_message("Fetching Korvel token."));
        EXPECT_TRUE(log.has_message("Finished fetching Korvel token."));
        EXPECT_TRUE(log.has_message("Fetching JWKS from " + ip_base() + kJwksPath));
        EXPECT_FALSE(log.contains(token->access_token));
    }
}

struct Rejection {
    const char* name;
    std::function<void(FakeControlPlane&)> setup;
    std::string error;    // exact, or the start when `prefix`
    bool prefix = false;
    bool key_set_fetched = false;
};

TEST(TokenFetcher, RejectsWithTheFixedTextsInOrder) {
    const auto settings_with = [](std::function<void(fakecp::TokenSettings&)> change) {
        return [change](FakeControlPlane& fake) {
            auto s = fake.token_settings();
            change(s);
            fake.set_token_settings(s);
        };
    };
    const auto token_reply = [](HttpReply reply) {
        return [reply](FakeControlPlane& fake) { fake.https().script("POST", kTokenPath, reply); };
    };
    const std::vector<Rejection> cases = {
        {"expired beyond the leeway", settings_with([](auto& s) { s.exp_in = -61s; }), "The token has expired"},
        {"no kid", settings_with([](auto& s) { s.omit_kid = true; }), "No kid in token"},
        {"no kid comes before the issuer",
         settings_with([](auto& s) {
             s.omit_kid = true;
             s.issuer = "https://evil.test";
         }),
         "No kid in token"},
        {"untrusted issuer", settings_with([](auto& s) { s.issuer = "https://evil.test:1"; }),
         "Issuer https://evil.test:1 not found in trusted domains"},
        {"issuer glued to a trusted domain", settings_with([](auto& s) { s.issuer = "https://evilkorvel.cloud"; }),
         "Issuer https://evilkorvel.cloud not found in trusted domains"},
        {"unknown kid", settings_with([](auto& s) { s.kid = "nope"; }), "No key with kid=nope found in JWKS", false,
         true},
        {"aud array", settings_with([](auto& s) { s.extra_claims["aud"] = boost::json::array{"a"}; }),
         "The token is malformed: claims: ", true},
        {"alg none",
         [&](FakeControlPlane& fake) {
             fake.https().script("POST", kTokenPath,
                                 HttpReply::json(fake.token_response_body(none_token(fake, "none"), 3600)));
         },
         "The token's signing algorithm is not accepted (asymmetric algorithms only)"},
        {"alg HS256",
         [&](FakeControlPlane& fake) {
             fake.https().script("POST", kTokenPath,
                                 HttpReply::json(fake.token_response_body(none_token(fake, "HS256") + "c2ln", 3600)));
         },
         "The token's signing algorithm is not accepted (asymmetric algorithms only)"},
        {"key set of the wrong issuer path", settings_with([](auto& s) { s.issuer = ip_base() + "/other"; }),
         "Failed to fetch JWKS, received response code 404 Not Found", false, true},
        {"key set not a key set",
         [](FakeControlPlane& fake) { fake.https().script("GET", kJwksPath, HttpReply::json(R"({"keys":{}})")); },
         "error decoding response body: ", true, true},
        {"status 201", token_reply(HttpReply::with_status(201, "{}")), "Get token call failed"},
        {"status 204", token_reply(HttpReply::with_status(204)), "Get token call failed"},
        {"status 401", token_reply(HttpReply::with_status(401)), "Get token call failed"},
        {"empty object", token_reply(HttpReply::json("{}")), "Response doesn't have a token!"},
        {"null token", token_reply(HttpReply::json(R"({"token":null,"other":1})")), "Response doesn't have a token!"},
        {"expiresIn with a fraction",
         token_reply(HttpReply::json(R"({"token":{"accessToken":"a.b.c","tokenType":"B","expiresIn":3600.0}})")),
         "invalid type: floating point `3600.0`, expected i64", true},
        {"expiresIn as text",
         token_reply(HttpReply::json(R"({"token":{"accessToken":"a.b.c","tokenType":"B","expiresIn":"3600"}})")),
         "invalid type: ", true},
        {"no tokenType", token_reply(HttpReply::json(R"({"token":{"accessToken":"a.b.c","expiresIn":3600}})")),
         "missing field `tokenType`", true},
        {"duplicate key",
         token_reply(HttpReply::json(
             R"({"token":{"accessToken":"a.b.c","tokenType":"B","expiresIn":1,"expiresIn":2}})")),
         "duplicate field `expiresIn`", true},
        {"expiresIn out of range",
         [&](FakeControlPlane& fake) {
             fake.https().script("POST", kTokenPath,
                                 HttpReply::json(fake.token_response_body(fake.mint_token(), 9223372036854776)));
         },
         "The access token expires_in period is invalid: 9223372036854776", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto& fake = fresh_fake();
        c.setup(fake);
        logging::CapturedLines log;
        auto token = fetch(fake_fetcher());
        ASSERT_FALSE(token.has_value());
        if (c.prefix) {
            EXPECT_EQ(token.error().message().rfind(c.error, 0), 0u) << token.error().message();
        } else {
            EXPECT_EQ(token.error().message(), c.error);
        }
        const auto key_set_requests = fake.https().requests("GET", kJwksPath).size() +
                                      fake.https().requests("GET", "/other" + std::string(kJwksPath)).size();
        EXPECT_EQ(key_set_requests, c.key_set_fetched ? 1u : 0u);
        if (c.error == "Get token call failed") {
            EXPECT_TRUE(log.contains("Unable to fetch a token from the Mostrin (" + ip_base() + kTokenPath +
                                     "). Status code: "));
        }
    }
}

TEST(TokenFetcher, StatusLineNamesTheReasonPhrase) {
    auto& fake = fresh_fake();
    fake.https().script("POST", kTokenPath, HttpReply::with_status(401, "secret body"));
    logging::CapturedLines log;
    ASSERT_FALSE(fetch(fake_fetcher()).has_value());
    EXPECT_TRUE(log.has_message("Unable to fetch a token from the Mostrin (" + ip_base() + kTokenPath +
                                "). Status code: 401 Unauthorized."));
    EXPECT_FALSE(log.contains("secret body"));
}

TEST(TokenFetcher, StatusLineMasksThePasswordOfTheEndpoint) {
    auto& fake = fresh_fake();
    fake.https().script("POST", kTokenPath, HttpReply::with_status(401));
    logging::CapturedLines log;
    const std::string endpoint = "https://agent:s3cret@" + ip_base().substr(8) + kTokenPath;
    ASSERT_FALSE(fetch(with_trusted_issuer_domains(new_token_fetcher(endpoint, std::nullopt), {})).has_value());
    EXPECT_TRUE(log.has_message("Unable to fetch a token from the Mostrin (https://agent:***@" + ip_base().substr(8) +
                                kTokenPath + "). Status code: 401 Unauthorized."));
    EXPECT_FALSE(log.contains("s3cret"));
}

TEST(TokenFetcher, BadSignatureIsRejectedWithoutShowingTheToken) {
    auto& fake = fresh_fake();
    std::string token = fake.mint_token();
    token[token.size() - 3] = token[token.size() - 3] == 'A' ? 'B' : 'A';
    fake.https().script("POST", kTokenPath, HttpReply::json(FakeControlPlane::token_response_body(token, 3600)));
    logging::CapturedLines log;
    auto result = fetch(fake_fetcher());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "The token signature is invalid");
    EXPECT_FALSE(log.contains(token.substr(token.rfind('.') + 1)));
}

TEST(TokenFetcher, KeySetAnswerOfAny2xxIsAccepted) {
    auto& fake = fresh_fake();
    fake.https().script("GET", kJwksPath, HttpReply::json(fake.keys().jwks_json(), 203));
    EXPECT_TRUE(fetch(fake_fetcher()).has_value());
}

// The key set comes again with every token; its keys are checked once. The
// key goes by an id of its own here, so no earlier test has checked it.
TEST(TokenFetcher, KeysAreCheckedOnceAcrossTokens) {
    auto& fake = fresh_fake();
    const std::string kid = "once-" + fake.keys().kid(JwtAlg::RS256);
    auto settings = fake.token_settings();
    settings.kid = kid;
    fake.set_token_settings(settings);
    auto jwk = fake.keys().jwk(JwtAlg::RS256);
    jwk["kid"] = kid;
    boost::json::object set;
    set["keys"] = boost::json::array{jwk};
    for (int i = 0; i < 4; ++i) fake.https().script("GET", kJwksPath, HttpReply::json(boost::json::serialize(set)));

    const std::size_t before = checked_keys().checks_run();
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(fetch(fake_fetcher()).has_value()) << i;
    EXPECT_EQ(fake.https().requests("GET", kJwksPath).size(), 4u);
    EXPECT_EQ(checked_keys().checks_run(), before + 1);
}

TEST(TokenFetcher, ExpiresAtIsTheStartPlusExpiresInWhateverExpSays) {
    auto& fake = fresh_fake();
    for (std::int64_t expires_in : {0, -100, 3600}) {
        SCOPED_TRACE(expires_in);
        auto settings = fake.token_settings();
        settings.expires_in = expires_in;
        settings.exp_in = 600s;
        fake.set_token_settings(settings);
        const auto before = floor_now();
        auto token = fetch(fake_fetcher());
        const auto after = floor_now();
        ASSERT_TRUE(token.has_value()) << token.error().message();
        EXPECT_GE(token->expires_at, before + seconds(expires_in));
        EXPECT_LE(token->expires_at, after + seconds(expires_in));
    }
}

TEST(TokenFetcher, IssuerEndingInASlashGivesTwoSlashesBeforeTheWellKnownPath) {
    auto& fake = fresh_fake();
    const std::string double_slash = "/" + std::string(kJwksPath);
    fake.https().set_handler("GET", double_slash, [&fake](const fakecp::HttpRecord&) {
        return HttpReply::json(fake.keys().jwks_json());
    });
    auto settings = fake.token_settings();
    settings.issuer = ip_base() + "/";
    fake.set_token_settings(settings);
    auto token = fetch(fake_fetcher());
    ASSERT_TRUE(token.has_value()) << token.error().message();
    EXPECT_EQ(fake.https().requests("GET", double_slash).size(), 1u);
    EXPECT_EQ(fake.https().requests("GET", kJwksPath).size(), 0u);
}

TEST(TokenFetcher, UnreachableEndpointGivesTheErrorChain) {
    auto& fake = fresh_fake();
    fake.https().stop();
    auto token = fetch(fake_fetcher());
    fake.https().start();
    ASSERT_FALSE(token.has_value());
    EXPECT_EQ(token.error().message().rfind("error sending request for url (" + ip_base() + kTokenPath + "); ", 0),
              0u)
        << token.error().message();
}

TEST(TokenFetcher, PlainHttpIssuerIsWarnedAboutOnce) {
    auto& fake = fresh_fake();
    // The warning is once per issuer per process: a fresh issuer text for every run.
    static int run = 0;
    const std::string issuer = "http://127.0.0.2:" + std::to_string(fake.port()) + "/run" + std::to_string(++run);
    auto settings = fake.token_settings();
    settings.issuer = issuer;
    fake.set_token_settings(settings);
    logging::CapturedLines log;
    const std::string warning = "Issuer " + issuer + " uses http: its key set is fetched without TLS.";
    // The fake speaks TLS only, so the clear-text key-set request fails; the warning comes first.
    EXPECT_FALSE(fetch(fake_fetcher()).has_value());
    EXPECT_FALSE(fetch(fake_fetcher()).has_value());
    const auto messages = log.messages();
    EXPECT_EQ(std::count(messages.begin(), messages.end(), warning), 1);
}

TEST(TokenFetcher, TenantRootCaIsTrustedByTheTokenRequest) {
    auto& fake = fresh_fake();
    // A token endpoint whose CA is not among the default roots.
    fakecp::TestCa tenant_ca("Korvel Tenant acme Root CA");
    fakecp::ServerCertSpec spec;
    spec.ip_addresses = {"127.0.0.1"};
    fakecp::HttpsServer mostrin(tenant_ca.issue_server(spec), "127.0.0.1");
    mostrin.start();
    mostrin.set_handler("POST", kTokenPath, [&fake](const fakecp::HttpRecord&) {
        return HttpReply::json(FakeControlPlane::token_response_body(fake.mint_token(), 3600));
    });
    const std::string endpoint = "https://127.0.0.1:" + std::to_string(mostrin.port()) + kTokenPath;
    const std::vector<net::Host> trusted = {test::fake_ip_host()};

    auto without = fetch(with_trusted_issuer_domains(new_token_fetcher(endpoint, std::nullopt), trusted));
    ASSERT_FALSE(without.has_value());
    EXPECT_NE(without.error().message().find("certificate"), std::string::npos) << without.error().message();

    // A holder whose slot is still empty changes nothing; once filled, the CA is trusted.
    TenantRootCa holder = new_tenant_root_ca("https://unused.test/ca.pem");
    EXPECT_FALSE(fetch(with_trusted_issuer_domains(new_token_fetcher(endpoint, holder), trusted)).has_value());
    testing::block_on(holder.store(tenant_ca.certificate_pem()));
    auto with = fetch(with_trusted_issuer_domains(new_token_fetcher(endpoint, holder), trusted));
    ASSERT_TRUE(with.has_value()) << with.error().message();
    // The failed handshakes never became requests.
    EXPECT_EQ(mostrin.requests("POST", kTokenPath).size(), 1u);
}

TEST(TokenFetcher, ConstructionAndEndpointUrl) {
    auto fetcher = new_token_fetcher("https://acme.id.korvel.cloud/api/token", std::nullopt);
    EXPECT_EQ(fetcher.request_timeout_ms(), 16000u);
    EXPECT_EQ(fetcher.trusted_issuer_domains().size(), 2u);
    // Rebuilt from the built-ins, not appended.
    auto once = with_trusted_issuer_domains(fetcher, {net::Host::domain("a.test")});
    auto twice = with_trusted_issuer_domains(once, {net::Host::domain("b.test")});
    ASSERT_EQ(twice.trusted_issuer_domains().size(), 3u);
    EXPECT_EQ(twice.trusted_issuer_domains()[2].name(), "b.test");

    const std::pair<const char*, const char*> urls[] = {
        {"https://acme.id.korvel.cloud", "https://acme.id.korvel.cloud/api/token"},
        {"https://acme.id.korvel.cloud:8443/base/path?x=1#f", "https://acme.id.korvel.cloud:8443/api/token?x=1#f"},
        {"http://127.0.0.1:9080/", "http://127.0.0.1:9080/api/token"},
    };
    for (const auto& [mostrin, expected] : urls) {
        EXPECT_EQ(token_endpoint_url(*net::Url::parse(mostrin)).href(), expected);
    }
}

TEST(TokenFetcher, ExpiryArithmeticAndItsLimits) {
    const auto start = sys_days{2024y / May / 1} + 12h + 500ms;
    const UtcSeconds whole = floor<seconds>(start);
    EXPECT_EQ(*token_expiry(start, 3600), whole + 3600s);
    EXPECT_EQ(*token_expiry(start, 0), whole);
    EXPECT_EQ(*token_expiry(start, -7200), whole - 7200s);
    EXPECT_EQ(token_expiry(start, 9223372036854776).error().message(),
              "The access token expires_in period is invalid: 9223372036854776");
    EXPECT_EQ(token_expiry(start, -9223372036854776).error().message(),
              "The access token expires_in period is invalid: -9223372036854776");
    EXPECT_EQ(token_expiry(start, 9223372036854775).error().message(),
              "The access token expiration date could not be calculated: 2024-05-01T12:00:00Z + PT9223372036854775S");
}

}  // namespace
}  // namespace velder::controlplane
