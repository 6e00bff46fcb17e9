// JWS decoding and signature checks, with keys made here for every accepted
// algorithm family.
#include "controlplane/jwt.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "controlplane/jwks.hpp"
#include "controlplane/jwks_key.hpp"
#include "net/base64.hpp"

namespace velder::controlplane {
namespace {

using namespace std::chrono;

std::string b64(std::string_view bytes) { return net::base64_encode(bytes, net::Base64Variant::UrlSafeNoPad); }

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

Pkey rsa_key(unsigned bits) { return Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits))); }
Pkey ec_key(const char* curve) { return Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve)); }
Pkey ed25519_key() { return Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")); }

std::string bn_bytes(EVP_PKEY* key, const char* name, int pad = 0) {
    BIGNUM* bn = nullptr;
    EVP_PKEY_get_bn_param(key, name, &bn);
    const int len = pad ? pad : BN_num_bytes(bn);
    std::string out(static_cast<size_t>(len), '\0');
    BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), len);
    BN_free(bn);
    return out;
}

// The public JWK of a key made above.
Jwk public_jwk(EVP_PKEY* key) {
    Jwk jwk;
    jwk.kid = "k1";
    if (EVP_PKEY_is_a(key, "RSA")) {
        jwk.kty = "RSA";
        jwk.n = b64(bn_bytes(key, OSSL_PKEY_PARAM_RSA_N));
        jwk.e = b64(bn_bytes(key, OSSL_PKEY_PARAM_RSA_E));
    } else if (EVP_PKEY_is_a(key, "EC")) {
        const int size = EVP_PKEY_get_bits(key) == 256 ? 32 : 48;
        jwk.kty = "EC";
        jwk.crv = size == 32 ? "P-256" : "P-384";
        jwk.x = b64(bn_bytes(key, OSSL_PKEY_PARAM_EC_PUB_X, size));
        jwk.y = b64(bn_bytes(key, OSSL_PKEY_PARAM_EC_PUB_Y, size));
    } else {
        unsigned char raw[32];
        size_t len = sizeof raw;
        EVP_PKEY_get_raw_public_key(key, raw, &len);
        jwk.kty = "OKP";
        jwk.crv = "Ed25519";
        jwk.x = b64(std::string(reinterpret_cast<char*>(raw), len));
    }
    return jwk;
}

const EVP_MD* md_for(std::string_view alg) {
    if (alg == "EdDSA") return nullptr;
    if (alg.ends_with("384")) return EVP_sha384();
    if (alg.ends_with("512")) return EVP_sha512();
    return EVP_sha256();
}

// Signs "header.payload" as JWS `alg` with `key` (ES* converted to r||s).
std::string sign(std::string_view alg, EVP_PKEY* key, std::string_view header_json, std::string_view payload_json) {
    const std::string input = b64(header_json) + "." + b64(payload_json);
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    EVP_DigestSignInit(md, &pctx, md_for(alg), nullptr, key);
    if (alg.starts_with("PS")) {
        EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
        EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST);
    }
    size_t len = 0;
    EVP_DigestSign(md, nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()), input.size());
    std::string sig(len, '\0');
    EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(input.data()), input.size());
    sig.resize(len);
    EVP_MD_CTX_free(md);
    if (alg.starts_with("ES")) {
        const int size = alg == "ES256" ? 32 : 48;
        const auto* p = reinterpret_cast<const unsigned char*>(sig.data());
        ECDSA_SIG* es = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size()));
        std::string raw(static_cast<size_t>(2 * size), '\0');
        BN_bn2binpad(ECDSA_SIG_get0_r(es), reinterpret_cast<unsigned char*>(raw.data()), size);
        BN_bn2binpad(ECDSA_SIG_get0_s(es), reinterpret_cast<unsigned char*>(raw.data()) + size, size);
        ECDSA_SIG_free(es);
        sig = raw;
    }
    return input + "." + b64(sig);
}

std::int64_t now_secs() { return duration_cast<seconds>(system_clock::now().time_since_epoch()).count(); }

std::string claims_json(std::int64_t exp_offset = 3600) {
    return R"({"iss":"https://acme.id.korvel.cloud","tenant":"acme","aud":"korvel","exp":)" +
           std::to_string(now_secs() + exp_offset) + "}";
}

std::string header_json(std::string_view alg) { return R"({"alg":")" + std::string(alg) + R"(","kid":"k1"})"; }

// Keys are slow to make (RSA): one set for the whole suite.
struct Keys {
    Pkey rsa = rsa_key(2048);
    Pkey p256 = ec_key("P-256");
    Pkey p384 = ec_key("P-384");
    Pkey ed = ed25519_key();
};
const Keys& keys() {
    static const Keys k;
    return k;
}

VerificationKey key_of(EVP_PKEY* key, std::optional<std::string> alg = std::nullopt) {
    Jwk jwk = public_jwk(key);
    jwk.alg = std::move(alg);
    auto v = verification_key(jwk);
    EXPECT_TRUE(v.has_value()) << v.error().message;
    return *v;
}

TEST(Jwt, EveryAcceptedAlgorithmVerifiesAndATamperedTokenFails) {
    struct Case {
        const char* alg;
        EVP_PKEY* key;
    };
    const Case cases[] = {
        {"RS256", keys().rsa.get()}, {"RS384", keys().rsa.get()}, {"RS512", keys().rsa.get()},
        {"PS256", keys().rsa.get()}, {"PS512", keys().rsa.get()}, {"ES256", keys().p256.get()},
        {"ES384", keys().p384.get()}, {"EdDSA", keys().ed.get()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.alg);
        const std::string token = sign(c.alg, c.key, header_json(c.alg), claims_json());
        const VerificationKey key = key_of(c.key);
        auto decoded = decode_verified(token, key, system_clock::now());
        ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
        EXPECT_EQ(jws_algorithm_name(decoded->header.alg), c.alg);
        EXPECT_EQ(decoded->header.kid, "k1");
        EXPECT_EQ(decoded->claims.tenant, "acme");
        EXPECT_EQ(decoded->claims.aud, "korvel");

        // Same signature over other claims.
        const auto last_dot = token.rfind('.');
        const std::string forged = b64(header_json(c.alg)) + "." + b64(claims_json(7200)) + token.substr(last_dot);
        auto bad = decode_verified(forged, key, system_clock::now());
        ASSERT_FALSE(bad.has_value());
        EXPECT_EQ(bad.error().kind, JwtError::Kind::InvalidSignature);
        EXPECT_EQ(bad.error().message, "The token signature is invalid");
    }
}

TEST(Jwt, KeyMustSuitTheHeadersAlgorithm) {
    const auto& k = keys();
    struct Case {
        const char* name;
        std::string token;
        VerificationKey key;
        JwtError::Kind kind;
    };
    const Case cases[] = {
        {"RSA token, EC key", sign("RS256", k.rsa.get(), header_json("RS256"), claims_json()), key_of(k.p256.get()),
         JwtError::Kind::KeyMismatch},
        {"ES256 token, P-384 key", sign("ES256", k.p256.get(), header_json("ES256"), claims_json()),
         key_of(k.p384.get()), JwtError::Kind::KeyMismatch},
        {"EdDSA token, RSA key", sign("EdDSA", k.ed.get(), header_json("EdDSA"), claims_json()), key_of(k.rsa.get()),
         JwtError::Kind::KeyMismatch},
        {"key's own alg disagrees", sign("RS256", k.rsa.get(), header_json("RS256"), claims_json()),
         key_of(k.rsa.get(), "RS512"), JwtError::Kind::KeyMismatch},
        // A PSS signature under a header that says PKCS#1 v1.5.
        {"PS signature as RS256", sign("PS256", k.rsa.get(), header_json("RS256"), claims_json()),
         key_of(k.rsa.get()), JwtError::Kind::InvalidSignature},
        {"ES256 signature of the wrong length", [&] {
             std::string t = sign("ES256", k.p256.get(), header_json("ES256"), claims_json());
             return t.substr(0, t.rfind('.') + 1) + b64(std::string(63, '\x01'));
         }(),
         key_of(k.p256.get()), JwtError::Kind::InvalidSignature},
    };
    for (const auto& c : cases) {
        auto r = decode_verified(c.token, c.key, system_clock::now());
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error().kind, c.kind) << c.name << ": " << r.error().message;
    }
    // The key's own alg, when it agrees, is fine.
    const auto token = sign("RS256", k.rsa.get(), header_json("RS256"), claims_json());
    EXPECT_TRUE(decode_verified(token, key_of(k.rsa.get(), "RS256"), system_clock::now()).has_value());
}

TEST(Jwt, DecodingChecksShapeAlgorithmClaimsAndExpiry) {
    const auto p = [](std::string_view header, std::string_view payload) {
        return b64(header) + "." + b64(payload) + ".c2ln";
    };
    const std::string ok_header = header_json("RS256");
    const auto n = now_secs();
    const auto exp_claims = [](std::int64_t exp) {
        return R"({"iss":"i","tenant":"t","exp":)" + std::to_string(exp) + "}";
    };
    struct Case {
        const char* name;
        std::string token;
        std::optional<JwtError::Kind> error;
    };
    const Case cases[] = {
        {"valid", p(ok_header, claims_json()), std::nullopt},
        {"no aud", p(ok_header, exp_claims(n + 10)), std::nullopt},
        {"exp 30 s ago", p(ok_header, exp_claims(n - 30)), std::nullopt},
        {"exp 61 s ago", p(ok_header, exp_claims(n - 61)), JwtError::Kind::Expired},
        {"aud array", p(ok_header, R"({"iss":"i","tenant":"t","aud":["a"],"exp":)" + std::to_string(n + 10) + "}"),
         JwtError::Kind::Malformed},
        {"exp with fraction", p(ok_header, R"({"iss":"i","tenant":"t","exp":1.0e12})"), JwtError::Kind::Malformed},
        {"exp as text", p(ok_header, R"({"iss":"i","tenant":"t","exp":"99999999999"})"), JwtError::Kind::Malformed},
        {"no exp", p(ok_header, R"({"iss":"i","tenant":"t"})"), JwtError::Kind::Malformed},
        {"no tenant", p(ok_header, R"({"iss":"i","exp":99999999999})"), JwtError::Kind::Malformed},
        {"duplicate iss", p(ok_header, R"({"iss":"i","iss":"j","tenant":"t","exp":99999999999})"),
         JwtError::Kind::Malformed},
        {"trailing text", p(ok_header, exp_claims(n + 10) + "x"), JwtError::Kind::Malformed},
        {"alg none", p(R"({"alg":"none","kid":"k1"})", claims_json()), JwtError::Kind::UnsupportedAlgorithm},
        {"alg HS256", p(R"({"alg":"HS256","kid":"k1"})", claims_json()), JwtError::Kind::UnsupportedAlgorithm},
        {"alg lower case", p(R"({"alg":"rs256","kid":"k1"})", claims_json()), JwtError::Kind::UnsupportedAlgorithm},
        {"no alg", p(R"({"kid":"k1"})", claims_json()), JwtError::Kind::Malformed},
        {"two segments", b64(ok_header) + "." + b64(claims_json()), JwtError::Kind::Malformed},
        {"four segments", p(ok_header, claims_json()) + ".x", JwtError::Kind::Malformed},
        {"padded base64", b64(ok_header) + "=." + b64(claims_json()) + ".c2ln", JwtError::Kind::Malformed},
        {"header not JSON", p("{alg}", claims_json()), JwtError::Kind::Malformed},
        {"empty", "", JwtError::Kind::Malformed},
    };
    for (const auto& c : cases) {
        auto r = decode_unverified(c.token, system_clock::now());
        if (!c.error) {
            EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error().message;
            continue;
        }
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error().kind, *c.error) << c.name << ": " << r.error().message;
        if (c.token.size() >= 10) {
            EXPECT_EQ(r.error().message.find(c.token.substr(0, 10)), std::string::npos) << "token text in the error";
        }
    }
}

TEST(Jwt, VerifiedDecodingStillRejectsAnExpiredToken) {
    const auto token = sign("ES256", keys().p256.get(), header_json("ES256"), claims_json(-120));
    auto r = decode_verified(token, key_of(keys().p256.get()), system_clock::now());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, JwtError::Kind::Expired);
    EXPECT_EQ(r.error().message, "The token has expired");
}

TEST(Jwks, UnusableKeysAreRefused) {
    Jwk rsa_small = public_jwk(rsa_key(1024).get());
    Jwk p256 = public_jwk(keys().p256.get());
    Jwk off_curve = p256;
    off_curve.y = b64(std::string(32, '\x01'));
    Jwk short_x = p256;
    short_x.x = b64(std::string(31, '\x01'));
    Jwk padded = public_jwk(keys().rsa.get());
    padded.e = "AQAB=";
    Jwk no_n = public_jwk(keys().rsa.get());
    no_n.n.reset();
    Jwk oct;
    oct.kty = "oct";
    oct.alg = "HS256";
    Jwk unknown;
    unknown.kty = "XYZ";
    Jwk curve = p256;
    curve.crv = "P-521";
    const std::pair<const char*, Jwk> cases[] = {
        {"RSA 1024", rsa_small}, {"point off the curve", off_curve}, {"short coordinate", short_x},
        {"padded base64", padded}, {"no modulus", no_n},          {"symmetric", oct},
        {"unknown kty", unknown},  {"unknown curve", curve},
    };
    for (const auto& [name, jwk] : cases) {
        auto key = verification_key(jwk);
        ASSERT_FALSE(key.has_value()) << name;
        EXPECT_EQ(key.error().kind, JwtError::Kind::KeyUnusable) << name;
    }
}

TEST(Jwks, SetParsingIsStrictAndTheFirstKeyWithTheKidWins) {
    auto set = parse_jwk_set(R"({"keys":[{"kty":"EC","kid":"a","x5c":["ignored"]},{"kty":"RSA","kid":"b"},)"
                             R"({"kty":"OKP","kid":"b"}],"other":1})");
    ASSERT_TRUE(set.has_value()) << set.error().text();
    ASSERT_NE(find_key(*set, "b"), nullptr);
    EXPECT_EQ(find_key(*set, "b")->kty, "RSA");
    EXPECT_EQ(find_key(*set, "c"), nullptr);

    for (const char* bad : {R"({"keys":{}})", R"({"keys":[],"keys":[]})", R"({"keys":[{"kid":"a"}]})", "{}", "[",
                            R"({"keys":[{"kty":"EC","kid":1}]})"}) {
        EXPECT_FALSE(parse_jwk_set(bad).has_value()) << bad;
    }
}

}  // namespace
}  // namespace velder::controlplane
