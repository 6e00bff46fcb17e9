#include "proxy/tls/cert_signing_request.hpp"

#include <memory>
#include <span>
#include <variant>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "net/base64.hpp"
#include "net/ip.hpp"
#include "proxy/tls/tls_error.hpp"
#include "tls/openssl.hpp"

namespace velder::proxy {

namespace {

template <class T>
using Owned = tls::OpenSslPtr<T>;

tl::unexpected<std::string> openssl_failure(std::string_view what) {
    return tl::make_unexpected(tls::take_error_strings(what));
}

bool is_ascii(std::string_view text) {
    for (unsigned char c : text) {
        if (c >= 0x80) return false;
    }
    return true;
}

// The one subject alternative name: IP for a literal, else an ASCII DNS name.
tl::expected<Owned<GENERAL_NAMES>, std::string> subject_alt_names(std::string_view host) {
    Owned<GENERAL_NAME> name(GENERAL_NAME_new());
    if (!name) return openssl_failure("cannot allocate a general name");
    if (const auto ip = net::parse_ip_text(host)) {
        Owned<ASN1_STRING> octets(ASN1_OCTET_STRING_new());
        const auto* bytes = std::visit([](const auto& a) { return a.data(); }, *ip);
        const int size = std::holds_alternative<net::Ipv4Address>(*ip) ? 4 : 16;
        if (!octets || ASN1_OCTET_STRING_set(octets.get(), bytes, size) != 1) {
            return openssl_failure("cannot encode the IP address");
        }
        GENERAL_NAME_set0_value(name.get(), GEN_IPADD, octets.release());
    } else {
        if (!is_ascii(host)) return tl::make_unexpected(std::string("invalid string: a DNS name must be ASCII (IA5String)"));
        Owned<ASN1_STRING> dns(ASN1_IA5STRING_new());
        if (!dns || ASN1_STRING_set(dns.get(), host.data(), static_cast<int>(host.size())) != 1) {
            return openssl_failure("cannot encode the DNS name");
        }
        GENERAL_NAME_set0_value(name.get(), GEN_DNS, dns.release());
    }
    Owned<GENERAL_NAMES> names(sk_GENERAL_NAME_new_null());
    if (!names || sk_GENERAL_NAME_push(names.get(), name.get()) == 0) return openssl_failure("cannot list the names");
    name.release();
    return names;
}

}  // namespace

std::string pem_encode_crlf(std::string_view label, const DerBytes& der) {
    const std::string body = net::base64_encode(std::span<const std::uint8_t>(der.data(), der.size()));
    std::string out = "-----BEGIN " + std::string(label) + "-----\r\n";
    for (std::size_t at = 0; at < body.size(); at += 64) {
        out.append(body, at, 64);
        out += "\r\n";
    }
    out += "-----END " + std::string(label) + "-----\r\n";
    return out;
}

tl::expected<KeyPairAndCsr, std::string> create_key_pair_and_csr(std::string_view host) {
    ERR_clear_error();
    auto names = subject_alt_names(host);
    if (!names) return tl::make_unexpected(std::move(names.error()));

    Owned<EVP_PKEY> key(EVP_EC_gen("P-256"));
    if (!key) return openssl_failure("cannot generate a P-256 key");

    Owned<X509_REQ> req(X509_REQ_new());
    if (!req || X509_REQ_set_version(req.get(), X509_REQ_VERSION_1) != 1) return openssl_failure("cannot make a request");

    const bool has_subject = host.size() <= kMaxCommonNameBytes;
    if (has_subject) {
        // A plain UTF8String, whatever OpenSSL's default string mask says.
        if (X509_NAME_add_entry_by_NID(X509_REQ_get_subject_name(req.get()), NID_commonName, V_ASN1_UTF8STRING,
                                       reinterpret_cast<const unsigned char*>(host.data()),
                                       static_cast<int>(host.size()), -1, 0) != 1) {
            return openssl_failure("cannot set the common name");
        }
    }

    // An empty subject leaves the alternative name as the only identity, so
    // it is marked critical, as certificates with an empty subject require.
    Owned<X509_EXTENSION> san(X509V3_EXT_i2d(NID_subject_alt_name, has_subject ? 0 : 1, names->get()));
    Owned<STACK_OF(X509_EXTENSION)> extensions(sk_X509_EXTENSION_new_null());
    if (!san || !extensions || sk_X509_EXTENSION_push(extensions.get(), san.get()) == 0) {
        return openssl_failure("cannot encode the subject alternative name");
    }
    san.release();
    if (X509_REQ_add_extensions(req.get(), extensions.get()) != 1) return openssl_failure("cannot add the extension request");

    if (X509_REQ_set_pubkey(req.get(), key.get()) != 1 || X509_REQ_sign(req.get(), key.get(), EVP_sha256()) <= 0) {
        return openssl_failure("cannot sign the request");
    }

    unsigned char* der = nullptr;
    const int der_len = i2d_X509_REQ(req.get(), &der);
    if (der_len <= 0) return openssl_failure("cannot encode the request");
    const DerBytes request_der(der, der + der_len);
    OPENSSL_free(der);

    Owned<PKCS8_PRIV_KEY_INFO> info(EVP_PKEY2PKCS8(key.get()));
    unsigned char* key_der = nullptr;
    const int key_len = info ? i2d_PKCS8_PRIV_KEY_INFO(info.get(), &key_der) : -1;
    if (key_len <= 0) return openssl_failure("cannot encode the private key");
    Pkcs8Key private_key(DerBytes(key_der, key_der + key_len));
    OPENSSL_clear_free(key_der, static_cast<std::size_t>(key_len));

    return KeyPairAndCsr{pem_encode_crlf("CERTIFICATE REQUEST", request_der), std::move(private_key)};
}

}  // namespace velder::proxy
