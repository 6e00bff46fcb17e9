#include "support/fake_control_plane/test_pki.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace velder::fakecp {

namespace {

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
    void operator()(X509* p) const { X509_free(p); }
};
struct BioFree {
    void operator()(BIO* p) const { BIO_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

[[noreturn]] void fail(const char* what) {
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    throw std::runtime_error(std::string(what) + ": " + buf);
}

PkeyPtr make_ec_key() {
    PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (!key) fail("EC key generation");
    return key;
}

template <class Write>
std::string to_pem(Write write) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || !write(bio.get())) fail("PEM encoding");
    char* data = nullptr;
    long len = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(len));
}

std::string cert_pem(X509* cert) {
    return to_pem([cert](BIO* b) { return PEM_write_bio_X509(b, cert) == 1; });
}

std::string key_pem(EVP_PKEY* key) {
    return to_pem(
        [key](BIO* b) { return PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr) == 1; });
}

void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (!ext) fail("certificate extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// An empty version 3 certificate with a random serial number.
X509Ptr blank_cert() {
    X509Ptr cert(X509_new());
    if (!cert) fail("X509_new");
    X509_set_version(cert.get(), 2);
    BIGNUM* serial = BN_new();
    BN_rand(serial, 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
    BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert.get()));
    BN_free(serial);
    return cert;
}

X509Ptr new_cert(const std::string& common_name, EVP_PKEY* public_key, std::chrono::seconds from,
                 std::chrono::seconds until) {
    X509Ptr cert = blank_cert();
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), static_cast<long>(from.count()));
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(until.count()));
    X509_set_pubkey(cert.get(), public_key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Velder Tests"), -1, -1,
                               0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                               -1, -1, 0);
    return cert;
}

}  // namespace

struct TestCa::Impl {
    std::string common_name;
    PkeyPtr key;
    X509Ptr cert;
    std::string cert_pem;
};

TestCa::TestCa(std::string common_name) : impl_(std::make_unique<Impl>()) {
    impl_->common_name = std::move(common_name);
    impl_->key = make_ec_key();
    impl_->cert = new_cert(impl_->common_name, impl_->key.get(), std::chrono::hours(-1), std::chrono::hours(24 * 30));
    X509* cert = impl_->cert.get();
    X509_set_issuer_name(cert, X509_get_subject_name(cert));
    add_ext(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_ext(cert, cert, NID_subject_key_identifier, "hash");
    add_ext(cert, cert, NID_authority_key_identifier, "keyid:always");
    if (X509_sign(cert, impl_->key.get(), EVP_sha256()) == 0) fail("CA signature");
    impl_->cert_pem = cert_pem(cert);
}

TestCa::TestCa(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

TestCa TestCa::from_pem(const std::string& certificate_pem, const std::string& private_key_pem) {
    auto impl = std::make_unique<Impl>();
    BioPtr cert_bio(BIO_new_mem_buf(certificate_pem.data(), static_cast<int>(certificate_pem.size())));
    impl->cert.reset(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
    if (!impl->cert) fail("CA certificate");
    BioPtr key_bio(BIO_new_mem_buf(private_key_pem.data(), static_cast<int>(private_key_pem.size())));
    impl->key.reset(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
    if (!impl->key) fail("CA private key");
    char name[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(impl->cert.get()), NID_commonName, name, sizeof name);
    impl->common_name = name;
    impl->cert_pem = cert_pem(impl->cert.get());
    return TestCa(std::move(impl));
}

TestCa::~TestCa() = default;
TestCa::TestCa(TestCa&&) noexcept = default;
TestCa& TestCa::operator=(TestCa&&) noexcept = default;

const std::string& TestCa::certificate_pem() const { return impl_->cert_pem; }
const std::string& TestCa::common_name() const { return impl_->common_name; }

TlsIdentity TestCa::issue_server(const ServerCertSpec& spec) const {
    PkeyPtr key = make_ec_key();
    std::string cn = spec.dns_names.empty() ? "velder-test-server" : spec.dns_names.front();
    X509Ptr cert = new_cert(cn, key.get(), spec.valid_from, spec.valid_until);
    X509_set_issuer_name(cert.get(), X509_get_subject_name(impl_->cert.get()));

    std::string san;
    for (const auto& dns : spec.dns_names) san += (san.empty() ? "" : ",") + std::string("DNS:") + dns;
    for (const auto& ip : spec.ip_addresses) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
    add_ext(cert.get(), impl_->cert.get(), NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert.get(), impl_->cert.get(), NID_key_usage, "critical,digitalSignature");
    add_ext(cert.get(), impl_->cert.get(), NID_ext_key_usage, "serverAuth");
    add_ext(cert.get(), impl_->cert.get(), NID_subject_key_identifier, "hash");
    add_ext(cert.get(), impl_->cert.get(), NID_authority_key_identifier, "keyid:always");
    if (!san.empty()) add_ext(cert.get(), impl_->cert.get(), NID_subject_alt_name, san);
    if (X509_sign(cert.get(), impl_->key.get(), EVP_sha256()) == 0) fail("server certificate signature");

    return TlsIdentity{cert_pem(cert.get()) + impl_->cert_pem, key_pem(key.get())};
}

std::string TestCa::sign_csr(const std::string& csr_pem, std::time_t not_after, bool with_ca) const {
    BioPtr bio(BIO_new_mem_buf(csr_pem.data(), static_cast<int>(csr_pem.size())));
    std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> req(
        PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr), &X509_REQ_free);
    if (!req) fail("certificate signing request");
    PkeyPtr key(X509_REQ_get_pubkey(req.get()));
    if (!key) fail("certificate signing request key");
    X509Ptr leaf = blank_cert();
    X509_set_issuer_name(leaf.get(), X509_get_subject_name(impl_->cert.get()));
    X509_set_subject_name(leaf.get(), X509_REQ_get_subject_name(req.get()));
    X509_gmtime_adj(X509_getm_notBefore(leaf.get()), -3600);
    ASN1_TIME_set(X509_getm_notAfter(leaf.get()), not_after);
    X509_set_pubkey(leaf.get(), key.get());
    STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req.get());
    for (int i = 0; i < sk_X509_EXTENSION_num(exts); ++i) X509_add_ext(leaf.get(), sk_X509_EXTENSION_value(exts, i), -1);
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
    if (X509_sign(leaf.get(), impl_->key.get(), EVP_sha256()) == 0) fail("leaf signature");
    std::string out = cert_pem(leaf.get());
    if (with_ca) out += impl_->cert_pem;
    return out;
}

std::string TestCa::sign_csr_for(const std::string& csr_pem, std::chrono::seconds valid_for) const {
    return sign_csr(csr_pem, std::time(nullptr) + static_cast<std::time_t>(valid_for.count()));
}

}  // namespace velder::fakecp
