#pragma once
// Certificates made at test time with chosen subject and issuer name entries
// (string types included), for the root store's tests.
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace velder::proxy::test {

struct NameEntry {
    int nid = NID_commonName;
    int type = V_ASN1_UTF8STRING;  // the ASN.1 string type, used as it is
    std::string value;
};
using Name = std::vector<NameEntry>;

inline Name cn(std::string value, int type = V_ASN1_UTF8STRING) { return {{NID_commonName, type, std::move(value)}}; }

inline EVP_PKEY* test_key() {
    static EVP_PKEY* key = EVP_EC_gen("P-256");
    return key;
}

// DER of a certificate with these names; an empty issuer means self-issued.
inline std::vector<unsigned char> make_cert_der(const Name& subject, const Name& issuer = {}) {
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), &X509_free);
    X509_set_version(cert.get(), 2);
    static long serial = 1;
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
    auto fill = [](X509_NAME* name, const Name& entries) {
        for (const auto& e : entries) {
            if (X509_NAME_add_entry_by_NID(name, e.nid, e.type, reinterpret_cast<const unsigned char*>(e.value.data()),
                                           static_cast<int>(e.value.size()), -1, 0) != 1) {
                throw std::runtime_error("cannot add a name entry");
            }
        }
    };
    fill(X509_get_subject_name(cert.get()), subject);
    fill(X509_get_issuer_name(cert.get()), issuer.empty() ? subject : issuer);
    X509_set_pubkey(cert.get(), test_key());
    if (X509_sign(cert.get(), test_key(), EVP_sha256()) == 0) throw std::runtime_error("cannot sign");
    unsigned char* der = nullptr;
    const int length = i2d_X509(cert.get(), &der);
    std::vector<unsigned char> out(der, der + length);
    OPENSSL_free(der);
    return out;
}

// A PEM block of kind `kind` around `der` (which need not be a certificate).
inline std::string pem_block(const std::vector<unsigned char>& der, const char* kind = "CERTIFICATE") {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    PEM_write_bio(bio.get(), kind, "", der.data(), static_cast<long>(der.size()));
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(length));
}

}  // namespace velder::proxy::test
