// The issued chain's PEM text, as the control plane may send it.
#include <gtest/gtest.h>

#include <string>

#include "proxy/tls/cert_test_signer.hpp"
#include "proxy/tls/cert_pem.hpp"

namespace velder::proxy {
namespace {

const char* kKeyBlock = "-----BEGIN PRIVATE KEY-----\nAAEC\n-----END PRIVATE KEY-----\n";

TEST(CertPem, KeepsCertificateBlocksInOrderAndSkipsTheRest) {
    test::CsrSigningCa ca;
    test::CsrSigningCa other;
    // Leaf-like first, then "intermediate", with a key block and chatter around.
    const std::string text = "issued for you\n" + other.ca_pem() + kKeyBlock + "\r\n  \n" + ca.ca_pem() + "trailer";
    auto certs = parse_pem_certificates(text);
    ASSERT_TRUE(certs) << certs.error();
    ASSERT_EQ(certs->size(), 2u);
    EXPECT_EQ(certs->at(0), other.ca_der());
    EXPECT_EQ(certs->at(1), ca.ca_der());

    // CRLF line breaks read the same.
    std::string crlf;
    for (char c : ca.ca_pem()) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    auto again = parse_pem_certificates(crlf);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->at(0), ca.ca_der());
}

TEST(CertPem, NoCertificateIsAnEmptyListAndBrokenBlocksAreErrors) {
    for (const char* text : {"", "no pem here", kKeyBlock}) {
        auto certs = parse_pem_certificates(text);
        ASSERT_TRUE(certs) << text;
        EXPECT_TRUE(certs->empty());
    }
    auto unterminated = parse_pem_certificates("-----BEGIN CERTIFICATE-----\nAAEC\n");
    ASSERT_FALSE(unterminated);
    EXPECT_EQ(unterminated.error(), "PEM section end \"-----END CERTIFICATE-----\" missing");

    auto bad = parse_pem_certificates("-----BEGIN CERTIFICATE-----\nA*EC\n-----END CERTIFICATE-----\n");
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("PEM base64 decode error in CERTIFICATE section: ")) << bad.error();

    // A broken block of another label fails as well: the text is not PEM.
    EXPECT_FALSE(parse_pem_certificates("-----BEGIN PRIVATE KEY-----\n!!\n-----END PRIVATE KEY-----\n"));
}

}  // namespace
}  // namespace velder::proxy
