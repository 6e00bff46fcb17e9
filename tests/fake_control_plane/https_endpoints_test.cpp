// The fake's HTTPS endpoints, answered to curl over loopback with the test CA.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "fake_control_plane/curl.hpp"
#include "fake_control_plane/jwt_verify.hpp"
#include "support/fake_control_plane/fake_control_plane.hpp"

namespace velder::fakecp {
namespace {

using test::curl;
using namespace std::chrono_literals;

boost::json::object jwt_payload(const std::string& token) {
    auto first = token.find('.');
    auto second = token.find('.', first + 1);
    return boost::json::parse(base64url_decode(token.substr(first + 1, second - first - 1))).as_object();
}

std::int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

class FakeHttps : public ::testing::Test {
protected:
    FakeControlPlane fake;
};

TEST_F(FakeHttps, TokenEndpointIssuesATokenThatVerifiesWithTheServedKeySet) {
    for (JwtAlg alg : {JwtAlg::RS256, JwtAlg::ES256}) {
        SCOPED_TRACE(std::string(alg_name(alg)));
        TokenSettings settings = fake.token_settings();
        settings.alg = alg;
        settings.expires_in = 120;
        fake.set_token_settings(settings);

        auto token_reply = curl(fake, {"-X", "POST", "-H", "content-type: application/json", "-H",
                                       "X-Korvel-Velder: 1.25.3544", fake.token_url()});
        ASSERT_EQ(token_reply.exit_code, 0) << token_reply.err;
        EXPECT_EQ(token_reply.status, 200u);
        auto body = boost::json::parse(token_reply.body).as_object();
        auto& token = body.at("token").as_object();
        EXPECT_EQ(token.at("tokenType").as_string(), "Bearer");
        EXPECT_EQ(token.at("expiresIn").as_int64(), 120);
        std::string access_token(token.at("accessToken").as_string());

        auto claims = jwt_payload(access_token);
        EXPECT_EQ(claims.at("iss").as_string(), fake.issuer());
        EXPECT_EQ(claims.at("tenant").as_string(), "acme");
        EXPECT_NEAR(static_cast<double>(claims.at("exp").as_int64()), static_cast<double>(now_seconds() + 3600), 60);

        // The key set lives where a validator looks for it: the issuer plus the well-known path.
        auto jwks_reply = curl(fake, {claims.at("iss").as_string().c_str() + std::string(kJwksPath)});
        ASSERT_EQ(jwks_reply.exit_code, 0) << jwks_reply.err;
        auto keys = boost::json::parse(jwks_reply.body).as_object().at("keys").as_array();
        bool verified = false;
        for (const auto& key : keys)
            if (key.as_object().at("kid") == boost::json::value(fake.keys().kid(alg)))
                verified = test::verify_with_jwk(access_token, key.as_object());
        EXPECT_TRUE(verified);
    }
    auto requests = fake.https().requests("POST", kTokenPath);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].header("x-korvel-velder"), "1.25.3544");
    EXPECT_EQ(requests[0].server_name, fake.id_host());
}

TEST_F(FakeHttps, RegistrationAndTenantCaAnswerAndRecord) {
    auto reg = curl(fake, {"-X", "POST", "-H", "authorization: Bearer tok-1", "-H", "content-type: application/json",
                           "--data-binary", R"({"assessment":{},"id":0})", fake.registration_url()});
    ASSERT_EQ(reg.exit_code, 0) << reg.err;
    EXPECT_EQ(reg.status, 200u);
    auto recorded = fake.https().requests("POST", kRegistrationPath);
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].header("Authorization"), "Bearer tok-1");
    EXPECT_EQ(recorded[0].body, R"({"assessment":{},"id":0})");
    EXPECT_EQ(recorded[0].server_name, fake.api_host());

    auto ca = curl(fake, {"-H", "accept: application/x-pem-file", fake.tenant_ca_url()});
    ASSERT_EQ(ca.exit_code, 0) << ca.err;
    EXPECT_EQ(ca.status, 200u);
    EXPECT_NE(ca.headers.find("content-type: application/x-pem-file\r\n"), std::string::npos) << ca.headers;
    EXPECT_EQ(ca.body, fake.ca().certificate_pem());
}

TEST_F(FakeHttps, ScriptedRepliesComeFirstInOrderThenTheDefault) {
    fake.https().script("POST", kRegistrationPath, HttpReply::with_status(500, "boom"));
    fake.https().script("POST", kRegistrationPath, HttpReply::with_status(204).header("cache-control", "no-store"));
    fake.https().script("GET", kTenantCaPath,
                        HttpReply::with_status(200, "not pem").header("content-type", "text/plain; charset=utf-8"));

    auto post = [&] { return curl(fake, {"-X", "POST", fake.registration_url()}); };
    auto first = post();
    EXPECT_EQ(first.status, 500u);
    EXPECT_EQ(first.body, "boom");
    auto second = post();
    EXPECT_EQ(second.status, 204u);
    EXPECT_NE(second.headers.find("cache-control: no-store"), std::string::npos);
    EXPECT_EQ(post().status, 200u);

    auto ca = curl(fake, {fake.tenant_ca_url()});
    EXPECT_NE(ca.headers.find("content-type: text/plain; charset=utf-8"), std::string::npos);
    EXPECT_EQ(ca.body, "not pem");

    EXPECT_EQ(curl(fake, {fake.issuer() + "/no/such/path"}).status, 404u);
}

TEST_F(FakeHttps, DelayedAndDroppedRepliesLookLikeSlowAndBrokenServers) {
    fake.https().script("POST", kTokenPath, HttpReply::json("{}").after(3s));
    auto slow = curl(fake, {"-X", "POST", "--max-time", "1", fake.token_url()});
    EXPECT_EQ(slow.exit_code, 28) << slow.err;  // operation timed out

    fake.https().script("POST", kTokenPath, HttpReply::dropped());
    auto dropped = curl(fake, {"-X", "POST", fake.token_url()});
    EXPECT_NE(dropped.exit_code, 0);
    EXPECT_EQ(dropped.status, 0u);
}

TEST_F(FakeHttps, GoesDownAndComesBackOnTheSamePort) {
    auto port = fake.https().port();
    fake.https().stop();
    auto down = curl(fake, {fake.tenant_ca_url()});
    EXPECT_EQ(down.exit_code, 7) << down.err;  // could not connect

    fake.https().start();
    EXPECT_EQ(fake.https().port(), port);
    EXPECT_EQ(curl(fake, {fake.tenant_ca_url()}).status, 200u);
}

TEST_F(FakeHttps, UntrustedWithoutTheTestCa) {
    auto reply = run_process({"curl", "-sS", "--resolve", fake.resolve_entries()[0], fake.tenant_ca_url()});
    EXPECT_EQ(reply.exit_code, 60) << reply.err;  // peer certificate cannot be authenticated
}

TEST_F(FakeHttps, PrivateHostsFileResolvesTheTenantHosts) {
    auto probe = run_process(private_hosts_command(fake.hosts_file(), {"true"}));
    if (probe.exit_code != 0) GTEST_SKIP() << "no private mount namespace here: " << probe.err;

    auto lookup = run_process(private_hosts_command(fake.hosts_file(), {"getent", "hosts", fake.ec_host()}));
    EXPECT_EQ(lookup.exit_code, 0) << lookup.err;
    EXPECT_EQ(lookup.out.substr(0, lookup.out.find_first_of(" \t")), "127.0.0.3");

    // The whole layout by name, as the agent will see it: no --resolve.
    auto token = run_process(private_hosts_command(
        fake.hosts_file(), {"curl", "-sS", "--cacert", fake.ca_file().string(), "-X", "POST", fake.token_url()}));
    ASSERT_EQ(token.exit_code, 0) << token.err;
    EXPECT_NE(token.out.find("accessToken"), std::string::npos);
    auto reg = run_process(private_hosts_command(fake.hosts_file(), {"curl", "-sS", "--cacert", fake.ca_file().string(),
                                                                     "-X", "POST", fake.registration_url()}));
    EXPECT_EQ(reg.exit_code, 0) << reg.err;

    // The machine's own /etc/hosts is left alone.
    EXPECT_NE(run_process({"getent", "hosts", fake.ec_host()}).exit_code, 0);
}

}  // namespace
}  // namespace velder::fakecp
