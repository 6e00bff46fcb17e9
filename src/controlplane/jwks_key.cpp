#include "controlplane/jwks_key.hpp"

#include <string>
#include <vector>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include "net/base64.hpp"

namespace velder::controlplane {

namespace {

constexpr int kMinRsaBits = 2048;
constexpr int kMaxRsaBits = 16384;

tl::unexpected<JwtError> unusable(std::string why) {
    return tl::unexpected(JwtError{JwtError::Kind::KeyUnusable, "The signing key is not usable: " + why});
}

tl::expected<std::string, JwtError> member_bytes(const std::optional<std::string>& member, std::string_view name) {
    if (!member) return unusable("missing member \"" + std::string(name) + "\"");
    auto bytes = net::base64_decode(*member, net::Base64Variant::UrlSafeNoPad);
    if (!bytes) return unusable("member \"" + std::string(name) + "\" is not base64url: " + bytes.error().message());
    if (bytes->empty()) return unusable("member \"" + std::string(name) + "\" is empty");
    return std::move(*bytes);
}

struct BnFree {
    void operator()(BIGNUM* b) const noexcept { BN_free(b); }
};
struct BldFree {
    void operator()(OSSL_PARAM_BLD* b) const noexcept { OSSL_PARAM_BLD_free(b); }
};
struct ParamFree {
    void operator()(OSSL_PARAM* p) const noexcept { OSSL_PARAM_free(p); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* c) const noexcept { EVP_PKEY_CTX_free(c); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

std::shared_ptr<EVP_PKEY> share(EVP_PKEY* k) { return std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free); }

BnPtr to_bn(const std::string& bytes) {
    return BnPtr(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()),
                           nullptr));
}

// A public key from OpenSSL parameters, checked (an EC point must lie on its curve).
tl::expected<std::shared_ptr<EVP_PKEY>, JwtError> from_params(const char* type, OSSL_PARAM_BLD* bld) {
    std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld));
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
    EVP_PKEY* raw = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1 || raw == nullptr) {
        ERR_clear_error();
        return unusable("OpenSSL does not accept the key");
    }
    auto key = share(raw);
    PkeyCtxPtr check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    if (!check || EVP_PKEY_public_check(check.get()) != 1) {
        ERR_clear_error();
        return unusable("the public key is invalid");
    }
    return key;
}

tl::expected<VerificationKey, JwtError> rsa_key(const Jwk& jwk) {
    auto n = member_bytes(jwk.n, "n");
    if (!n) return tl::unexpected(n.error());
    auto e = member_bytes(jwk.e, "e");
    if (!e) return tl::unexpected(e.error());
    BnPtr bn_n = to_bn(*n);
    BnPtr bn_e = to_bn(*e);
    if (!bn_n || !bn_e) return unusable("out of memory");
    const int bits = BN_num_bits(bn_n.get());
    if (bits < kMinRsaBits || bits > kMaxRsaBits) {
        return unusable("RSA modulus of " + std::to_string(bits) + " bits (2048 to 16384 accepted)");
    }
    std::unique_ptr<OSSL_PARAM_BLD, BldFree> bld(OSSL_PARAM_BLD_new());
    if (!bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn_n.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, bn_e.get()) != 1) {
        return unusable("out of memory");
    }
    auto key = from_params("RSA", bld.get());
    if (!key) return tl::unexpected(key.error());
    return VerificationKey(KeyFamily::Rsa, jwk.alg, std::move(*key));
}

tl::expected<VerificationKey, JwtError> ec_key(const Jwk& jwk) {
    if (!jwk.crv) return unusable("missing member \"crv\"");
    KeyFamily family;
    const char* group;
    std::size_t size;
    if (*jwk.crv == "P-256") {
        family = KeyFamily::EcP256;
        group = "prime256v1";
        size = 32;
    } else if (*jwk.crv == "P-384") {
        family = KeyFamily::EcP384;
        group = "secp384r1";
        size = 48;
    } else {
        return unusable("unsupported EC curve");
    }
    auto x = member_bytes(jwk.x, "x");
    if (!x) return tl::unexpected(x.error());
    auto y = member_bytes(jwk.y, "y");
    if (!y) return tl::unexpected(y.error());
    if (x->size() != size || y->size() != size) return unusable("EC coordinates of the wrong length");
    std::string point = "\x04" + *x + *y;
    std::unique_ptr<OSSL_PARAM_BLD, BldFree> bld(OSSL_PARAM_BLD_new());
    if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, 0) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1) {
        return unusable("out of memory");
    }
    auto key = from_params("EC", bld.get());
    if (!key) return tl::unexpected(key.error());
    return VerificationKey(family, jwk.alg, std::move(*key));
}

tl::expected<VerificationKey, JwtError> okp_key(const Jwk& jwk) {
    if (!jwk.crv) return unusable("missing member \"crv\"");
    int type;
    KeyFamily family;
    std::size_t size;
    if (*jwk.crv == "Ed25519") {
        type = EVP_PKEY_ED25519;
        family = KeyFamily::Ed25519;
        size = 32;
    } else if (*jwk.crv == "Ed448") {
        type = EVP_PKEY_ED448;
        family = KeyFamily::Ed448;
        size = 57;
    } else {
        return unusable("unsupported OKP curve");
    }
    auto x = member_bytes(jwk.x, "x");
    if (!x) return tl::unexpected(x.error());
    if (x->size() != size) return unusable("OKP public key of the wrong length");
    EVP_PKEY* raw = EVP_PKEY_new_raw_public_key(type, nullptr, reinterpret_cast<const unsigned char*>(x->data()),
                                                x->size());
    if (raw == nullptr) {
        ERR_clear_error();
        return unusable("OpenSSL does not accept the key");
    }
    return VerificationKey(family, jwk.alg, share(raw));
}

}  // namespace

tl::expected<VerificationKey, JwtError> verification_key(const Jwk& jwk) {
    if (jwk.kty == "RSA") return rsa_key(jwk);
    if (jwk.kty == "EC") return ec_key(jwk);
    if (jwk.kty == "OKP") return okp_key(jwk);
    if (jwk.kty == "oct") return unusable("symmetric keys are not accepted");
    return unusable("unsupported key type");
}

}  // namespace velder::controlplane
