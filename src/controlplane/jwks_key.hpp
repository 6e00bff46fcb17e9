#pragma once
// A JSON Web Key turned into an OpenSSL public key that can verify JWS
// signatures: RSA (2048 to 16384 bits), EC P-256 and P-384, Ed25519 and
// Ed448. Symmetric ("oct") keys are refused.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <openssl/types.h>
#include <tl/expected.hpp>

#include "controlplane/jwks.hpp"
#include "controlplane/jwt.hpp"

namespace velder::controlplane {

enum class KeyFamily : std::uint8_t { Rsa, EcP256, EcP384, Ed25519, Ed448 };

class VerificationKey {
public:
    VerificationKey(KeyFamily family, std::optional<std::string> alg, std::shared_ptr<EVP_PKEY> pkey) noexcept
        : family_(family), alg_(std::move(alg)), pkey_(std::move(pkey)) {}

    KeyFamily family() const noexcept { return family_; }
    // The key's own "alg" member, when it gave one.
    const std::optional<std::string>& alg() const noexcept { return alg_; }
    EVP_PKEY* native() const noexcept { return pkey_.get(); }

    // Whether this key can verify `alg` signatures at all (type, curve and own "alg").
    tl::expected<void, JwtError> suits(JwsAlgorithm alg) const;

    // Verifies a JWS signature (raw bytes, ES* as r||s) over `signing_input`.
    // A key that does not suit `alg` fails with KeyMismatch.
    tl::expected<void, JwtError> verify(JwsAlgorithm alg, std::string_view signing_input,
                                        std::string_view signature) const;

private:
    KeyFamily family_;
    std::optional<std::string> alg_;
    std::shared_ptr<EVP_PKEY> pkey_;
};

tl::expected<VerificationKey, JwtError> verification_key(const Jwk& jwk);

}  // namespace velder::controlplane
