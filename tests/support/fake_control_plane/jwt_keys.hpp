#pragma once
// Signing keys of the fake token issuer: one RSA key (RS256) and one P-256
// key (ES256), their JSON Web Key Set, and compact JSON Web Tokens signed
// with them.
#include <boost/json/object.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velder::fakecp {

enum class JwtAlg { RS256, ES256 };

std::string_view alg_name(JwtAlg alg);

// Base64url without padding, as JOSE writes it.
std::string base64url(std::string_view bytes);
std::string base64url_decode(std::string_view text);

class JwtKeys {
public:
    // Key ids carry a random part, so two instances never share a kid by chance.
    JwtKeys();
    ~JwtKeys();
    JwtKeys(JwtKeys&&) noexcept;
    JwtKeys& operator=(JwtKeys&&) noexcept;

    const std::string& kid(JwtAlg alg) const;

    // {"keys":[<RSA key>,<EC key>]}: public parts only, with "kid", "alg" and "use".
    std::string jwks_json() const;
    boost::json::object jwk(JwtAlg alg) const;

    // Header {"alg":..,"kid":..,"typ":"JWT"}; `kid` nullopt leaves "kid" out,
    // an explicit value may name a key this set does not hold.
    std::string sign(JwtAlg alg, const boost::json::object& payload, std::optional<std::string> kid) const;
    std::string sign(JwtAlg alg, const boost::json::object& payload) const { return sign(alg, payload, kid(alg)); }
    // Exact header and payload texts, for tokens no serializer would write.
    std::string sign_texts(JwtAlg alg, std::string_view header_json, std::string_view payload_json) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace velder::fakecp
