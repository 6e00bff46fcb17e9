#include "fake_control_plane/jwt_verify.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <memory>

#include "support/fake_control_plane/jwt_keys.hpp"

namespace velder::fakecp::test {

namespace {

BIGNUM* bn(const boost::json::object& jwk, const char* member) {
    std::string bytes = base64url_decode(jwk.at(member).as_string());
    return BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()), nullptr);
}

EVP_PKEY* key_from_jwk(const boost::json::object& jwk) {
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    std::string type;
    BIGNUM* n = nullptr;
    BIGNUM* e = nullptr;
    std::string point;
    if (jwk.at("kty").as_string() == "RSA") {
        type = "RSA";
        n = bn(jwk, "n");
        e = bn(jwk, "e");
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n);
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e);
    } else {
        type = "EC";
        point = std::string(1, '\x04') + base64url_decode(jwk.at("x").as_string()) +
                base64url_decode(jwk.at("y").as_string());
        OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
        OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
    }
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, type.c_str(), nullptr);
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_fromdata_init(ctx) == 1) EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_free(n);
    BN_free(e);
    return key;
}

std::string jose_to_der(const std::string& raw) {
    ECDSA_SIG* sig = ECDSA_SIG_new();
    ECDSA_SIG_set0(sig, BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()), 32, nullptr),
                   BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()) + 32, 32, nullptr));
    unsigned char* der = nullptr;
    int len = i2d_ECDSA_SIG(sig, &der);
    std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
    OPENSSL_free(der);
    ECDSA_SIG_free(sig);
    return out;
}

}  // namespace

bool verify_with_jwk(const std::string& token, const boost::json::object& jwk) {
    auto last_dot = token.rfind('.');
    if (last_dot == std::string::npos) return false;
    std::string input = token.substr(0, last_dot);
    std::string sig = base64url_decode(token.substr(last_dot + 1));
    bool ec = jwk.at("kty").as_string() == "EC";
    if (ec) {
        if (sig.size() != 64) return false;
        sig = jose_to_der(sig);
    }
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(key_from_jwk(jwk), EVP_PKEY_free);
    if (!key) return false;
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    bool ok = EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
              EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                               reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
    EVP_MD_CTX_free(md);
    return ok;
}

}  // namespace velder::fakecp::test
