// The test CA's server identities and the issuer's tokens, checked with
// OpenSSL directly (no server involved).
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <boost/json.hpp>

#include "fake_control_plane/jwt_verify.hpp"
#include "support/fake_control_plane/jwt_keys.hpp"
#include "support/fake_control_plane/test_pki.hpp"

namespace velder::fakecp {
namespace {

X509* read_cert(const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return cert;
}

// The verification error of the chain's leaf against the CA, X509_V_OK when it is trusted.
int verify_leaf(const TestCa& ca, const TlsIdentity& identity) {
    X509* root = read_cert(ca.certificate_pem());
    X509* leaf = read_cert(identity.certificate_chain_pem);
    X509_STORE* store = X509_STORE_new();
    X509_STORE_add_cert(store, root);
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    X509_STORE_CTX_init(ctx, store, leaf, nullptr);
    X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_SSL_SERVER);
    int result = X509_verify_cert(ctx) == 1 ? X509_V_OK : X509_STORE_CTX_get_error(ctx);
    X509_STORE_CTX_free(ctx);
    X509_STORE_free(store);
    X509_free(leaf);
    X509_free(root);
    return result;
}

TEST(FakeControlPlanePki, ServerCertificateChainsToTheCaAndCarriesExactlyItsNames) {
    TestCa ca;
    TlsIdentity identity = ca.issue_server({{"acme.ec.korvel.test", "localhost"}, {"127.0.0.3", "::1"}});
    EXPECT_EQ(verify_leaf(ca, identity), X509_V_OK);

    X509* leaf = read_cert(identity.certificate_chain_pem);
    ASSERT_NE(leaf, nullptr);
    EXPECT_EQ(X509_check_host(leaf, "acme.ec.korvel.test", 0, 0, nullptr), 1);
    EXPECT_EQ(X509_check_host(leaf, "localhost", 0, 0, nullptr), 1);
    EXPECT_EQ(X509_check_ip_asc(leaf, "127.0.0.3", 0), 1);
    EXPECT_EQ(X509_check_ip_asc(leaf, "::1", 0), 1);
    EXPECT_EQ(X509_check_host(leaf, "acme.api.korvel.test", 0, 0, nullptr), 0);
    EXPECT_EQ(X509_check_ip_asc(leaf, "127.0.0.1", 0), 0);
    X509_free(leaf);

    // The chain carries the CA after the leaf, so a server can send it whole.
    EXPECT_NE(identity.certificate_chain_pem.find(ca.certificate_pem()), std::string::npos);
}

TEST(FakeControlPlanePki, OtherCaAndExpiredCertificatesAreRejected) {
    TestCa ca;
    TestCa other("Other Test CA");
    EXPECT_NE(verify_leaf(other, ca.issue_server({{"localhost"}, {}})), X509_V_OK);

    ServerCertSpec expired{{"localhost"}, {}, std::chrono::hours(-48), std::chrono::hours(-24)};
    EXPECT_EQ(verify_leaf(ca, ca.issue_server(expired)), X509_V_ERR_CERT_HAS_EXPIRED);
}

boost::json::object part(const std::string& token, int index) {
    std::size_t start = 0;
    for (int i = 0; i < index; ++i) start = token.find('.', start) + 1;
    auto end = token.find('.', start);
    return boost::json::parse(base64url_decode(token.substr(start, end - start))).as_object();
}

TEST(FakeControlPlaneJwt, TokensVerifyWithTheirOwnJwkOnly) {
    JwtKeys keys;
    JwtKeys other;
    boost::json::object payload{{"iss", "https://acme.id.korvel.test"}, {"exp", 4102444800}};
    for (JwtAlg alg : {JwtAlg::RS256, JwtAlg::ES256}) {
        SCOPED_TRACE(std::string(alg_name(alg)));
        std::string token = keys.sign(alg, payload);
        EXPECT_TRUE(test::verify_with_jwk(token, keys.jwk(alg)));
        EXPECT_FALSE(test::verify_with_jwk(token, other.jwk(alg)));

        auto header = part(token, 0);
        EXPECT_EQ(header.at("alg").as_string(), alg_name(alg));
        EXPECT_EQ(header.at("kid").as_string(), keys.kid(alg));
        EXPECT_EQ(part(token, 1), payload);
    }
    EXPECT_NE(keys.kid(JwtAlg::RS256), other.kid(JwtAlg::RS256));
}

TEST(FakeControlPlaneJwt, KeySetListsBothPublicKeysAndKidCanBeLeftOut) {
    JwtKeys keys;
    auto set = boost::json::parse(keys.jwks_json()).as_object();
    auto& list = set.at("keys").as_array();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].as_object().at("kid").as_string(), keys.kid(JwtAlg::RS256));
    EXPECT_EQ(list[1].as_object().at("crv").as_string(), "P-256");
    for (const auto& key : list) EXPECT_FALSE(key.as_object().contains("d"));  // no private part

    std::string token = keys.sign(JwtAlg::ES256, {{"iss", "x"}}, std::nullopt);
    EXPECT_FALSE(part(token, 0).contains("kid"));
    EXPECT_TRUE(test::verify_with_jwk(token, keys.jwk(JwtAlg::ES256)));
}

TEST(FakeControlPlaneJwt, Base64UrlRoundTripsWithoutPadding) {
    for (std::string s : std::vector<std::string>{"", "f", "fo", "foo", "foob", std::string("\xff\xfe\x00\x01", 4)}) {
        std::string encoded = base64url(s);
        EXPECT_EQ(encoded.find_first_of("+/="), std::string::npos);
        EXPECT_EQ(base64url_decode(encoded), s);
    }
    EXPECT_EQ(base64url("\xfb\xff"), "-_8");
}

}  // namespace
}  // namespace velder::fakecp
