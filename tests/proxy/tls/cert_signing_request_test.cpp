// Signing requests as the control plane receives them: parsed back with
// OpenSSL and checked field by field.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "proxy/tls/cert_signing_request.hpp"

namespace velder::proxy {
namespace {

struct ParsedCsr {
    std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> req{nullptr, X509_REQ_free};
    std::string common_name;  // empty when absent
    int subject_entries = 0;
    int cn_type = 0;
    std::string dns;          // the SAN's DNS name, if that is its kind
    std::string ip_bytes;     // the SAN's IP octets, if that is its kind
    int san_count = 0;
    int extension_count = 0;
    bool san_critical = false;
};

ParsedCsr parse(const std::string& pem) {
    ParsedCsr out;
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    out.req.reset(PEM_read_bio_X509_REQ(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
    if (!out.req) return out;
    X509_NAME* name = X509_REQ_get_subject_name(out.req.get());
    out.subject_entries = X509_NAME_entry_count(name);
    const int at = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
    if (at >= 0) {
        ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at));
        out.common_name.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), ASN1_STRING_length(s));
        out.cn_type = ASN1_STRING_type(s);
    }
    STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(out.req.get());
    out.extension_count = sk_X509_EXTENSION_num(exts);
    for (int i = 0; i < out.extension_count; ++i) {
        X509_EXTENSION* ext = sk_X509_EXTENSION_value(exts, i);
        if (OBJ_obj2nid(X509_EXTENSION_get_object(ext)) != NID_subject_alt_name) continue;
        out.san_critical = X509_EXTENSION_get_critical(ext) == 1;
        auto* names = static_cast<GENERAL_NAMES*>(X509V3_EXT_d2i(ext));
        out.san_count = sk_GENERAL_NAME_num(names);
        for (int j = 0; j < out.san_count; ++j) {
            GENERAL_NAME* g = sk_GENERAL_NAME_value(names, j);
            int type = 0;
            auto* v = static_cast<ASN1_STRING*>(GENERAL_NAME_get0_value(g, &type));
            std::string text(reinterpret_cast<const char*>(ASN1_STRING_get0_data(v)), ASN1_STRING_length(v));
            (type == GEN_DNS ? out.dns : out.ip_bytes) = text;
        }
        GENERAL_NAMES_free(names);
    }
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
    return out;
}

TEST(CertSigningRequest, SubjectAndAlternativeNameFollowTheHost) {
    const std::string host64(64, 'a');
    const std::string host65 = std::string(61, 'b') + ".com";
    struct Case {
        std::string host;
        std::string cn;
        std::string dns;
        std::string ip;
    } cases[] = {
        {"api.example.com", "api.example.com", "api.example.com", ""},
        {"Api.Example.COM", "Api.Example.COM", "Api.Example.COM", ""},
        {"10.1.2.3", "10.1.2.3", "", std::string("\x0a\x01\x02\x03", 4)},
        {"::1", "::1", "", std::string(15, '\0') + "\x01"},
        {"010.1.2.3", "010.1.2.3", "010.1.2.3", ""},  // not an address in standard form
        {host64, host64, host64, ""},
        {host65, "", host65, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        auto made = create_key_pair_and_csr(c.host);
        ASSERT_TRUE(made) << made.error();
        ParsedCsr csr = parse(made->csr_pem);
        ASSERT_TRUE(csr.req);
        EXPECT_EQ(X509_REQ_get_version(csr.req.get()), 0);
        EXPECT_EQ(csr.common_name, c.cn);
        EXPECT_EQ(csr.subject_entries, c.cn.empty() ? 0 : 1);
        if (!c.cn.empty()) {
            EXPECT_EQ(csr.cn_type, V_ASN1_UTF8STRING);
        }
        EXPECT_EQ(csr.extension_count, 1);
        EXPECT_EQ(csr.san_count, 1);
        EXPECT_EQ(csr.dns, c.dns);
        EXPECT_EQ(csr.ip_bytes, c.ip);
        // With no subject the alternative name is the whole identity.
        EXPECT_EQ(csr.san_critical, c.cn.empty());
    }
}

TEST(CertSigningRequest, IsSignedWithTheP256KeyItCarries) {
    auto made = create_key_pair_and_csr("db.internal");
    ASSERT_TRUE(made) << made.error();
    ParsedCsr csr = parse(made->csr_pem);
    ASSERT_TRUE(csr.req);
    EXPECT_EQ(X509_REQ_get_signature_nid(csr.req.get()), NID_ecdsa_with_SHA256);
    EVP_PKEY* pub = X509_REQ_get0_pubkey(csr.req.get());
    EXPECT_EQ(X509_REQ_verify(csr.req.get(), pub), 1);
    char curve[64] = {};
    EVP_PKEY_get_group_name(pub, curve, sizeof curve, nullptr);
    EXPECT_STREQ(curve, "prime256v1");

    // The private key is PKCS#8 DER and belongs to the request's public key.
    const unsigned char* p = made->private_key.der().data();
    PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(made->private_key.der().size()));
    ASSERT_NE(info, nullptr);
    EVP_PKEY* key = EVP_PKCS82PKEY(info);
    PKCS8_PRIV_KEY_INFO_free(info);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(EVP_PKEY_eq(key, pub), 1);
    EVP_PKEY_free(key);

    // Two requests never share a key.
    auto other = create_key_pair_and_csr("db.internal");
    ASSERT_TRUE(other);
    EXPECT_NE(other->private_key.der(), made->private_key.der());
}

TEST(CertSigningRequest, PemUsesCrlfAnd64CharacterLines) {
    auto made = create_key_pair_and_csr("api.example.com");
    ASSERT_TRUE(made);
    const std::string& pem = made->csr_pem;
    EXPECT_TRUE(pem.starts_with("-----BEGIN CERTIFICATE REQUEST-----\r\n"));
    EXPECT_TRUE(pem.ends_with("\r\n-----END CERTIFICATE REQUEST-----\r\n"));
    std::size_t at = 0;
    std::size_t lines = 0;
    while (at < pem.size()) {
        const auto end = pem.find("\r\n", at);
        ASSERT_NE(end, std::string::npos);
        const std::string line = pem.substr(at, end - at);
        EXPECT_EQ(line.find('\n'), std::string::npos);
        if (!line.starts_with("-----")) {
            EXPECT_LE(line.size(), 64u);
            // Only the last base64 line may be shorter.
            if (pem.find("\r\n-----END", end) != end) {
                EXPECT_EQ(line.size(), 64u);
            }
        }
        at = end + 2;
        ++lines;
    }
    EXPECT_GT(lines, 3u);
}

TEST(CertSigningRequest, NonAsciiHostIsAnInvalidString) {
    auto made = create_key_pair_and_csr("b\xc3\xbc" "cher.example");
    ASSERT_FALSE(made);
    EXPECT_NE(made.error().find("invalid string"), std::string::npos) << made.error();
}

}  // namespace
}  // namespace velder::proxy
