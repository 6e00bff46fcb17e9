#include "support/fake_control_plane/jwt_keys.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <boost/json/serialize.hpp>
#include <stdexcept>
#include <vector>

namespace velder::fakecp {

namespace {

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

[[noreturn]] void fail(const char* what) {
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    throw std::runtime_error(std::string(what) + ": " + buf);
}

std::string bn_param(EVP_PKEY* key, const char* name, int pad_to = 0) {
    BIGNUM* bn = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) fail("key parameter");
    int len = pad_to > 0 ? pad_to : BN_num_bytes(bn);
    std::string out(static_cast<std::size_t>(len), '\0');
    BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), len);
    BN_free(bn);
    return out;
}

std::string random_hex(std::size_t bytes) {
    std::vector<unsigned char> raw(bytes);
    RAND_bytes(raw.data(), static_cast<int>(raw.size()));
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : raw) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// ECDSA signatures come DER-encoded from OpenSSL; JOSE wants R and S side by side.
std::string der_to_jose(const std::string& der) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
    if (!sig) fail("ECDSA signature decoding");
    const BIGNUM* r = nullptr;
    const BIGNUM* s = nullptr;
    ECDSA_SIG_get0(sig, &r, &s);
    std::string out(64, '\0');
    BN_bn2binpad(r, reinterpret_cast<unsigned char*>(out.data()), 32);
    BN_bn2binpad(s, reinterpret_cast<unsigned char*>(out.data()) + 32, 32);
    ECDSA_SIG_free(sig);
    return out;
}

}  // namespace

std::string_view alg_name(JwtAlg alg) { return alg == JwtAlg::RS256 ? "RS256" : "ES256"; }

std::string base64url(std::string_view bytes) {
    static constexpr char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::size_t i = 0;
    auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    for (; i + 2 < bytes.size(); i += 3) {
        unsigned v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
        out += table[(v >> 18) & 63];
        out += table[(v >> 12) & 63];
        out += table[(v >> 6) & 63];
        out += table[v & 63];
    }
    if (bytes.size() - i == 1) {
        unsigned v = at(i) << 16;
        out += table[(v >> 18) & 63];
        out += table[(v >> 12) & 63];
    } else if (bytes.size() - i == 2) {
        unsigned v = (at(i) << 16) | (at(i + 1) << 8);
        out += table[(v >> 18) & 63];
        out += table[(v >> 12) & 63];
        out += table[(v >> 6) & 63];
    }
    return out;
}

std::string base64url_decode(std::string_view text) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '-') return 62;
        if (c == '_') return 63;
        return -1;
    };
    std::string out;
    unsigned acc = 0;
    int bits = 0;
    for (char c : text) {
        int v = value(c);
        if (v < 0) throw std::invalid_argument("not base64url");
        acc = (acc << 6) | static_cast<unsigned>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    return out;
}

struct JwtKeys::Impl {
    PkeyPtr rsa;
    PkeyPtr ec;
    std::string rsa_kid;
    std::string ec_kid;
};

JwtKeys::JwtKeys() : impl_(std::make_unique<Impl>()) {
    impl_->rsa.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048)));
    if (!impl_->rsa) fail("RSA key generation");
    impl_->ec.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (!impl_->ec) fail("EC key generation");
    std::string suffix = random_hex(4);
    impl_->rsa_kid = "rsa-" + suffix;
    impl_->ec_kid = "ec-" + suffix;
}

JwtKeys::~JwtKeys() = default;
JwtKeys::JwtKeys(JwtKeys&&) noexcept = default;
JwtKeys& JwtKeys::operator=(JwtKeys&&) noexcept = default;

const std::string& JwtKeys::kid(JwtAlg alg) const { return alg == JwtAlg::RS256 ? impl_->rsa_kid : impl_->ec_kid; }

boost::json::object JwtKeys::jwk(JwtAlg alg) const {
    boost::json::object key;
    if (alg == JwtAlg::RS256) {
        key["kty"] = "RSA";
        key["kid"] = impl_->rsa_kid;
        key["use"] = "sig";
        key["alg"] = "RS256";
        key["n"] = base64url(bn_param(impl_->rsa.get(), OSSL_PKEY_PARAM_RSA_N));
        key["e"] = base64url(bn_param(impl_->rsa.get(), OSSL_PKEY_PARAM_RSA_E));
    } else {
        key["kty"] = "EC";
        key["kid"] = impl_->ec_kid;
        key["use"] = "sig";
        key["alg"] = "ES256";
        key["crv"] = "P-256";
        key["x"] = base64url(bn_param(impl_->ec.get(), OSSL_PKEY_PARAM_EC_PUB_X, 32));
        key["y"] = base64url(bn_param(impl_->ec.get(), OSSL_PKEY_PARAM_EC_PUB_Y, 32));
    }
    return key;
}

std::string JwtKeys::jwks_json() const {
    boost::json::object set;
    boost::json::array keys;
    keys.push_back(jwk(JwtAlg::RS256));
    keys.push_back(jwk(JwtAlg::ES256));
    set["keys"] = std::move(keys);
    return boost::json::serialize(set);
}

std::string JwtKeys::sign(JwtAlg alg, const boost::json::object& payload, std::optional<std::string> kid) const {
    boost::json::object header;
    header["alg"] = alg_name(alg);
    if (kid) header["kid"] = *kid;
    header["typ"] = "JWT";
    return sign_texts(alg, boost::json::serialize(header), boost::json::serialize(payload));
}

std::string JwtKeys::sign_texts(JwtAlg alg, std::string_view header_json, std::string_view payload_json) const {
    std::string input = base64url(header_json) + "." + base64url(payload_json);
    EVP_PKEY* key = alg == JwtAlg::RS256 ? impl_->rsa.get() : impl_->ec.get();
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    std::size_t len = 0;
    std::string sig;
    bool ok =
        EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
        EVP_DigestSign(md, nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
    if (ok) {
        sig.resize(len);
        ok = EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len,
                            reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
        sig.resize(len);
    }
    EVP_MD_CTX_free(md);
    if (!ok) fail("JWT signature");
    if (alg == JwtAlg::ES256) sig = der_to_jose(sig);
    return input + "." + base64url(sig);
}

}  // namespace velder::fakecp
