// A new key pair and its chain: the GetCertificate exchange through the
// command layer seam, with a test CA standing in for the control plane.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "assessment/agent_assessment.hpp"
#include "proxy/tls/cert_test_signer.hpp"
#include "directive/directive_request.hpp"
#include "logging/capture.hpp"
#include "proxy/tls/cert_chain_fetching.hpp"
#include "testing/block_on.hpp"
#include "testing/mock_control_plane_client.hpp"

namespace velder::proxy {
namespace {

using controlplane::CommandsError;
using velder::testing::block_on;
using velder::testing::CertificateOutcome;
using velder::testing::MockControlPlaneClient;

directive::DirectiveRequest tunnel_request() {
    return directive::new_directive_request(net::SocketAddress{net::Ipv4Address{127, 0, 0, 1}, 50123},
                                            "api.example.com", 443, "TCP", 8000);
}

// The leaf's public key is the pair's private key.
bool leaf_matches_key(const TlsDecryptionKeyPair& pair) {
    const unsigned char* p = pair.cert_chain.at(0).data();
    X509* leaf = d2i_X509(nullptr, &p, static_cast<long>(pair.cert_chain[0].size()));
    const unsigned char* k = pair.private_key->der().data();
    EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &k, static_cast<long>(pair.private_key->der().size()));
    const bool same = leaf && key && EVP_PKEY_eq(X509_get0_pubkey(leaf), key) == 1;
    EVP_PKEY_free(key);
    X509_free(leaf);
    return same;
}

TEST(CertChainFetching, SendsTheRequestWithItsConnectionAndGivesTheIssuedChain) {
    test::CsrSigningCa ca;
    auto cp = std::make_shared<MockControlPlaneClient>();
    std::string sent_csr;
    cp->expect_get_certificate()
        .once()
        .with(directive::directive_request_to_json(tunnel_request()), std::string(R"({"aws":null,"azure":null,"k8s":null,"host":null})"),
              assessment::serialize_agent_assessment(assessment::base_agent_assessment()),
              [](const std::string& csr) { return csr.starts_with("-----BEGIN CERTIFICATE REQUEST-----\r\n"); })
        .will([&](std::string, std::string, std::string, std::string csr) -> CertificateOutcome {
            sent_csr = csr;
            return ca.sign_for(csr);
        });

    logging::CapturedLines log;
    auto pair = block_on(create_key_pair_and_cert_chain("api.example.com", cp, tunnel_request()));
    ASSERT_TRUE(pair) << error_text(pair.error());
    ASSERT_EQ(pair->cert_chain.size(), 2u);
    EXPECT_EQ(pair->cert_chain[1], ca.ca_der());
    EXPECT_TRUE(leaf_matches_key(*pair));
    EXPECT_TRUE(log.has_message("Sending certificate signing request:\n" + sent_csr));
    EXPECT_TRUE(log.contains("Got certificate chain from backend:\n-----BEGIN CERTIFICATE-----"));
}

TEST(CertChainFetching, CommandLayerFailureIsGivenAsItsOwnError) {
    auto cp = std::make_shared<MockControlPlaneClient>();
    cp->expect_get_certificate().once().returns(
        CertificateOutcome(tl::make_unexpected(CommandsError::no_control_plane_client("Unable to get certificate."))));
    auto pair = block_on(create_key_pair_and_cert_chain("api.example.com", cp, tunnel_request()));
    ASSERT_FALSE(pair);
    const auto* cause = dynamic_cast<const CommandsError*>(pair.error().get());
    ASSERT_NE(cause, nullptr);
    EXPECT_EQ(cause->kind(), CommandsError::Kind::NoControlPlaneClientAvailable);
    EXPECT_EQ(error_text(pair.error()), cause->display());
}

TEST(CertChainFetching, ChainTextOutcomes) {
    struct Case {
        std::string text;
        bool ok;
        std::size_t certs;
    } cases[] = {
        {"nothing issued", true, 0},
        {"-----BEGIN CERTIFICATE-----\nAAEC", false, 0},
    };
    for (const auto& c : cases) {
        auto cp = std::make_shared<MockControlPlaneClient>();
        cp->expect_get_certificate().once().returns(CertificateOutcome(c.text));
        CertChainFetcher fetcher(cp);
        auto chain = block_on(fetcher.fetch_cert_chain_from_backend("CSR", tunnel_request()));
        EXPECT_EQ(chain.has_value(), c.ok) << c.text;
        if (chain) {
            EXPECT_EQ(chain->size(), c.certs);
        }
    }
    // A host the request cannot carry never reaches the control plane.
    auto cp = std::make_shared<MockControlPlaneClient>();
    cp->expect_get_certificate().never();
    auto pair = block_on(create_key_pair_and_cert_chain("\xc3\xa9.example", cp, tunnel_request()));
    ASSERT_FALSE(pair);
    EXPECT_NE(error_text(pair.error()).find("invalid string"), std::string::npos);
}

// The chain text comes from the control plane and may carry more than the
// chain: only its certificate blocks reach the log.
TEST(CertChainFetching, LogsOnlyTheCertificateBlocksOfTheChainText) {
    test::CsrSigningCa ca;
    const std::string key = "-----BEGIN PRIVATE KEY-----\nU0VDUkVUS0VZ\n-----END PRIVATE KEY-----\n";
    std::string ca_block = ca.ca_pem();
    while (!ca_block.empty() && (ca_block.back() == '\n' || ca_block.back() == '\r')) ca_block.pop_back();
    struct Case {
        const char* name;
        std::string text;
        std::string logged;  // the chain as the log shows it
        bool ok;
    };
    const Case cases[] = {
        {"key and notes beside the chain", "secret note U0VDUkVU\n" + key + ca.ca_pem() + key + ca.ca_pem(),
         ca_block + "\n" + ca_block, true},
        {"key inside a certificate block",
         "-----BEGIN CERTIFICATE-----\n" + key + "-----END CERTIFICATE-----\n" + ca.ca_pem(), ca_block, false},
        {"key after an unfinished certificate block", ca.ca_pem() + "-----BEGIN CERTIFICATE-----\n" + key, ca_block,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto cp = std::make_shared<MockControlPlaneClient>();
        cp->expect_get_certificate().once().returns(CertificateOutcome(c.text));
        CertChainFetcher fetcher(cp);
        logging::CapturedLines log;
        auto chain = block_on(fetcher.fetch_cert_chain_from_backend("CSR", tunnel_request()));
        EXPECT_EQ(chain.has_value(), c.ok);
        EXPECT_TRUE(log.has_message("Got certificate chain from backend:\n" + c.logged));
        EXPECT_FALSE(log.contains("PRIVATE KEY"));
        EXPECT_FALSE(log.contains("U0VDUkVU"));
    }
}

TEST(CertChainFetching, AssessmentsComeFromTheRequestSourceAddress) {
    auto cp = std::make_shared<MockControlPlaneClient>();
    cp->expect_get_certificate().once().with(testing::anything(), std::string("{\"host\":1}"), std::string("{\"a\":1}"),
                                             testing::anything())
        .returns(CertificateOutcome(std::string()));
    std::optional<net::SocketAddress> asked;
    CertChainFetcher fetcher(cp, [&](net::SocketAddress at) -> boost::asio::awaitable<caching::AssessmentTexts> {
        asked = at;
        co_return caching::AssessmentTexts{"{\"a\":1}", "{\"host\":1}"};
    });
    auto chain = block_on(fetcher.fetch_cert_chain_from_backend("CSR", tunnel_request()));
    ASSERT_TRUE(chain);
    ASSERT_TRUE(asked);
    EXPECT_EQ(net::format_socket_address(*asked), "127.0.0.1:50123");
}

}  // namespace
}  // namespace velder::proxy
