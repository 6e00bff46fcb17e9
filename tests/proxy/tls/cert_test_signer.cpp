#include "proxy/tls/cert_test_signer.hpp"

#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "proxy/tls/cert_pem.hpp"
#include "proxy/tls/cert_signing_request.hpp"

namespace velder::proxy::test {

namespace {

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test CA: ") + what);
}

std::string pem_of(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    check(PEM_write_bio_X509(bio, cert) == 1, "PEM write");
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return out;
}

void random_serial(X509* cert) {
    unsigned char bytes[16];
    RAND_bytes(bytes, sizeof bytes);
    bytes[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(bytes, sizeof bytes, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
    BN_free(bn);
}

}  // namespace

struct CsrSigningCa::Impl {
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    std::string pem;
    ~Impl() {
        X509_free(cert);
        EVP_PKEY_free(key);
    }
};

CsrSigningCa::CsrSigningCa() : impl_(std::make_unique<Impl>()) {
    impl_->key = EVP_EC_gen("P-256");
    impl_->cert = X509_new();
    X509* c = impl_->cert;
    check(impl_->key && c, "key");
    X509_set_version(c, 2);
    random_serial(c);
    X509_NAME* name = X509_get_subject_name(c);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Tunnel Test CA"), -1,
                               -1, 0);
    X509_set_issuer_name(c, name);
    X509_gmtime_adj(X509_getm_notBefore(c), -3600);
    X509_gmtime_adj(X509_getm_notAfter(c), 30L * 24 * 3600);
    X509_set_pubkey(c, impl_->key);
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, c, c, nullptr, nullptr, 0);
    X509_EXTENSION* bc = X509V3_EXT_conf_nid(nullptr, &ctx, NID_basic_constraints, "critical,CA:TRUE");
    X509_add_ext(c, bc, -1);
    X509_EXTENSION_free(bc);
    X509_EXTENSION* ku = X509V3_EXT_conf_nid(nullptr, &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
    X509_add_ext(c, ku, -1);
    X509_EXTENSION_free(ku);
    check(X509_sign(c, impl_->key, EVP_sha256()) > 0, "self-sign");
    impl_->pem = pem_of(c);
}

CsrSigningCa::~CsrSigningCa() = default;

const std::string& CsrSigningCa::ca_pem() const { return impl_->pem; }

DerBytes CsrSigningCa::ca_der() const { return parse_pem_certificates(impl_->pem).value().at(0); }

std::string CsrSigningCa::sign(const std::string& csr_pem, std::time_t not_after, bool with_ca) const {
    BIO* bio = BIO_new_mem_buf(csr_pem.data(), static_cast<int>(csr_pem.size()));
    X509_REQ* req = PEM_read_bio_X509_REQ(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    check(req != nullptr, "CSR parse");
    X509* leaf = X509_new();
    X509_set_version(leaf, 2);
    random_serial(leaf);
    X509_set_issuer_name(leaf, X509_get_subject_name(impl_->cert));
    X509_set_subject_name(leaf, X509_REQ_get_subject_name(req));
    X509_gmtime_adj(X509_getm_notBefore(leaf), -3600);
    ASN1_TIME_set(X509_getm_notAfter(leaf), not_after);
    EVP_PKEY* pub = X509_REQ_get_pubkey(req);
    X509_set_pubkey(leaf, pub);
    EVP_PKEY_free(pub);
    STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req);
    for (int i = 0; i < sk_X509_EXTENSION_num(exts); ++i) X509_add_ext(leaf, sk_X509_EXTENSION_value(exts, i), -1);
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
    check(X509_sign(leaf, impl_->key, EVP_sha256()) > 0, "sign");
    std::string out = pem_of(leaf);
    X509_free(leaf);
    X509_REQ_free(req);
    if (with_ca) out += impl_->pem;
    return out;
}

std::string CsrSigningCa::sign_for(const std::string& csr_pem, std::chrono::seconds valid_for) const {
    return sign(csr_pem, std::time(nullptr) + static_cast<std::time_t>(valid_for.count()));
}

DerBytes leaf_der_expiring(const CsrSigningCa& ca, std::time_t not_after) {
    auto made = create_key_pair_and_csr("cache.test");
    check(made.has_value(), "CSR");
    return parse_pem_certificates(ca.sign(made->csr_pem, not_after, false)).value().at(0);
}

}  // namespace velder::proxy::test
