// Signature checks of VerificationKey on OpenSSL EVP.
#include <memory>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "controlplane/jwks_key.hpp"

namespace velder::controlplane {

namespace {

tl::unexpected<JwtError> mismatch(JwsAlgorithm alg, std::string_view why) {
    return tl::unexpected(JwtError{JwtError::Kind::KeyMismatch, "The signing key cannot verify " +
                                                                     std::string(jws_algorithm_name(alg)) +
                                                                     " signatures: " + std::string(why)});
}

tl::unexpected<JwtError> invalid_signature() {
    return tl::unexpected(JwtError{JwtError::Kind::InvalidSignature, "The token signature is invalid"});
}

const EVP_MD* digest_of(JwsAlgorithm alg) {
    switch (alg) {
        case JwsAlgorithm::RS256:
        case JwsAlgorithm::PS256:
        case JwsAlgorithm::ES256:
            return EVP_sha256();
        case JwsAlgorithm::RS384:
        case JwsAlgorithm::PS384:
        case JwsAlgorithm::ES384:
            return EVP_sha384();
        case JwsAlgorithm::RS512:
        case JwsAlgorithm::PS512:
            return EVP_sha512();
        case JwsAlgorithm::EdDSA:
            return nullptr;  // EdDSA hashes internally
    }
    return nullptr;
}

bool is_rsa(JwsAlgorithm alg) {
    return alg == JwsAlgorithm::RS256 || alg == JwsAlgorithm::RS384 || alg == JwsAlgorithm::RS512 ||
           alg == JwsAlgorithm::PS256 || alg == JwsAlgorithm::PS384 || alg == JwsAlgorithm::PS512;
}

bool is_pss(JwsAlgorithm alg) {
    return alg == JwsAlgorithm::PS256 || alg == JwsAlgorithm::PS384 || alg == JwsAlgorithm::PS512;
}

struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const noexcept { EVP_MD_CTX_free(c); }
};
struct EcdsaSigFree {
    void operator()(ECDSA_SIG* s) const noexcept { ECDSA_SIG_free(s); }
};

// JWS carries ECDSA signatures as fixed-length r||s; OpenSSL wants DER.
std::optional<std::string> ecdsa_raw_to_der(std::string_view raw, std::size_t coordinate) {
    if (raw.size() != 2 * coordinate) return std::nullopt;
    const auto* bytes = reinterpret_cast<const unsigned char*>(raw.data());
    BIGNUM* r = BN_bin2bn(bytes, static_cast<int>(coordinate), nullptr);
    BIGNUM* s = BN_bin2bn(bytes + coordinate, static_cast<int>(coordinate), nullptr);
    std::unique_ptr<ECDSA_SIG, EcdsaSigFree> sig(ECDSA_SIG_new());
    if (!r || !s || !sig || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
        BN_free(r);
        BN_free(s);
        return std::nullopt;
    }
    unsigned char* der = nullptr;
    const int len = i2d_ECDSA_SIG(sig.get(), &der);
    if (len <= 0) return std::nullopt;
    std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(len));
    OPENSSL_free(der);
    return out;
}

}  // namespace

tl::expected<void, JwtError> VerificationKey::suits(JwsAlgorithm alg) const {
    if (alg_ && *alg_ != jws_algorithm_name(alg)) return mismatch(alg, "the key is meant for another algorithm");
    bool fits = false;
    switch (family_) {
        case KeyFamily::Rsa:
            fits = is_rsa(alg);
            break;
        case KeyFamily::EcP256:
            fits = alg == JwsAlgorithm::ES256;
            break;
        case KeyFamily::EcP384:
            fits = alg == JwsAlgorithm::ES384;
            break;
        case KeyFamily::Ed25519:
        case KeyFamily::Ed448:
            fits = alg == JwsAlgorithm::EdDSA;
            break;
    }
    if (!fits) return mismatch(alg, "wrong key type");
    return {};
}

tl::expected<void, JwtError> VerificationKey::verify(JwsAlgorithm alg, std::string_view signing_input,
                                                     std::string_view signature) const {
    if (auto ok = suits(alg); !ok) return ok;
    std::string der;
    if (alg == JwsAlgorithm::ES256 || alg == JwsAlgorithm::ES384) {
        auto converted = ecdsa_raw_to_der(signature, alg == JwsAlgorithm::ES256 ? 32 : 48);
        if (!converted) return invalid_signature();
        der = std::move(*converted);
        signature = der;
    }
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pctx = nullptr;
    bool ok = md && EVP_DigestVerifyInit(md.get(), &pctx, digest_of(alg), nullptr, pkey_.get()) == 1;
    if (ok && is_rsa(alg)) {
        if (is_pss(alg)) {
            ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
                 EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1 &&
                 EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, digest_of(alg)) == 1;
        } else {
            ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1;
        }
    }
    ok = ok && EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                                reinterpret_cast<const unsigned char*>(signing_input.data()),
                                signing_input.size()) == 1;
    ERR_clear_error();
    if (!ok) return invalid_signature();
    return {};
}

}  // namespace velder::controlplane
