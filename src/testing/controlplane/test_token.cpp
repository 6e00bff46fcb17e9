#include "testing/controlplane/test_token.hpp"

#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "controlplane/token_fetcher.hpp"
#include "json/json.hpp"
#include "net/base64.hpp"
#include "testing/abort.hpp"

namespace velder::testing {
namespace {

using controlplane::Claims;
using controlplane::JoseHeader;
using controlplane::JwsAlgorithm;
using controlplane::ValidatedToken;
using Object = json::Value::Object;

// A placeholder audience on a reserved name, ending in a slash.
constexpr const char* kSignedAudience = "https://api.velder.test/";
// Seventeen letters, no JSON Web Token.
constexpr const char* kPlaceholderToken = "thisDoesNotMatter";

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

PkeyPtr read_test_key() {
    const std::string_view pem = test_signing_key_pem();
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                  &BIO_free);
    if (!bio) return nullptr;
    PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) return nullptr;
    return key;
}

std::optional<std::string> rs256_signature(EVP_PKEY* key, std::string_view input) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    const auto* data = reinterpret_cast<const unsigned char*>(input.data());
    std::size_t length = 0;
    if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
        EVP_DigestSign(md.get(), nullptr, &length, data, input.size()) != 1) {
        return std::nullopt;
    }
    std::string signature(length, '\0');
    if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(signature.data()), &length, data, input.size()) !=
        1) {
        return std::nullopt;
    }
    signature.resize(length);
    return signature;
}

std::string base64url(std::string_view bytes) { return net::base64_encode(bytes, net::Base64Variant::UrlSafeNoPad); }

std::string big_number(EVP_PKEY* key, const char* name) {
    BIGNUM* number = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &number) != 1) abort_mock("Invalid private key");
    std::string bytes(static_cast<std::size_t>(BN_num_bytes(number)), '\0');
    BN_bn2bin(number, reinterpret_cast<unsigned char*>(bytes.data()));
    BN_free(number);
    return bytes;
}

}  // namespace

ValidatedToken sign_test_token(std::string issuer, std::string tenant, std::int64_t expires_in,
                               std::int64_t issue_time) {
    // Seconds beyond the clock's range cannot form an issue instant at all.
    using std::chrono::system_clock;
    constexpr auto kClockLimit =
        std::chrono::duration_cast<std::chrono::seconds>(system_clock::duration::max()).count();
    if (issue_time > kClockLimit || issue_time < -kClockLimit) abort_mock("valid timestamp");
    auto expires_at = controlplane::token_expiry(system_clock::time_point(std::chrono::seconds(issue_time)), expires_in);
    if (!expires_at) abort_mock("valid timestamp");

    Claims claims{kSignedAudience, std::move(issuer), std::move(tenant), expires_at->time_since_epoch().count()};
    JoseHeader header{JwsAlgorithm::RS256, std::string(kTestSigningKeyId), "JWT"};

    PkeyPtr key = read_test_key();
    if (!key) abort_mock("Invalid private key");
    const json::Value header_json = Object{{"alg", "RS256"}, {"kid", *header.kid}, {"typ", *header.typ}};
    const std::string input = base64url(json::to_text(header_json)) + "." + base64url(json::to_text(claims));
    auto signature = rs256_signature(key.get(), input);
    if (!signature) abort_mock("Failed to encode token");

    return ValidatedToken{std::move(header), std::move(claims), *expires_at, input + "." + base64url(*signature)};
}

ValidatedToken test_token_record(std::chrono::system_clock::time_point expires_at) {
    const auto whole = std::chrono::floor<std::chrono::seconds>(expires_at);
    Claims claims{kPlaceholderToken, "thisAlsoDoesNotMatter", "abc123", whole.time_since_epoch().count()};
    JoseHeader header{};
    header.typ = "JWT";
    return ValidatedToken{std::move(header), std::move(claims), whole, kPlaceholderToken};
}

std::string test_signing_key_set_json() {
    PkeyPtr key = read_test_key();
    if (!key) abort_mock("Invalid private key");
    const json::Value jwk = Object{{"kty", "RSA"},
                                   {"kid", std::string(kTestSigningKeyId)},
                                   {"alg", "RS256"},
                                   {"use", "sig"},
                                   {"n", base64url(big_number(key.get(), OSSL_PKEY_PARAM_RSA_N))},
                                   {"e", base64url(big_number(key.get(), OSSL_PKEY_PARAM_RSA_E))}};
    return json::to_text(json::Value(Object{{"keys", json::Value::Array{jwk}}}));
}

}  // namespace velder::testing
