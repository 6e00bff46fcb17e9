#pragma once
// Compact JSON Web Tokens (JWS, RFC 7515/7519) as the access token carries
// them: header and claims decoded, "exp" checked with a leeway, and the
// signature checked with a key of the issuer's key set (jwks.hpp).
//
// Only asymmetric algorithms are accepted (RS*, PS*, ES256/384, EdDSA); a
// header naming "none", an HMAC algorithm or anything else fails to decode.
// Error texts never quote the token.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "json/record.hpp"

namespace velder::controlplane {

enum class JwsAlgorithm : std::uint8_t { RS256, RS384, RS512, PS256, PS384, PS512, ES256, ES384, EdDSA };

// The JOSE name ("RS256", "EdDSA").
std::string_view jws_algorithm_name(JwsAlgorithm alg) noexcept;
// Accepted names only; "none", "HS256" and unknown names give nothing.
std::optional<JwsAlgorithm> jws_algorithm_from_name(std::string_view name) noexcept;

// The decoded JOSE header; only these parameters are used.
struct JoseHeader {
    JwsAlgorithm alg = JwsAlgorithm::RS256;
    std::optional<std::string> kid;
    std::optional<std::string> typ;

    bool operator==(const JoseHeader&) const = default;
};

// The access token's payload. Unknown claims are ignored; "aud" is carried,
// never checked, and must be a string or null.
struct Claims {
    std::optional<std::string> aud;
    std::string iss;
    std::string tenant;
    std::int64_t exp = 0;  // seconds since the Unix epoch

    bool operator==(const Claims&) const = default;
};

// Strict reading: duplicate keys, fractions and exponents in "exp", and an
// "aud" array all fail.
const json::Record<Claims>& json_record(const Claims*);

struct DecodedToken {
    JoseHeader header;
    Claims claims;
};

// What went wrong with a token or a key; the text is what callers report.
struct JwtError {
    enum class Kind : std::uint8_t {
        Malformed,         // not three base64url segments, or header/claims unreadable
        UnsupportedAlgorithm,
        Expired,
        KeyUnusable,       // the key cannot be turned into a verification key
        KeyMismatch,       // the key's type or own "alg" does not suit the token's algorithm
        InvalidSignature,
    };
    Kind kind;
    std::string message;
};

// A token counts as expired when "exp" is earlier than now minus this.
inline constexpr std::chrono::seconds kExpiryLeeway{60};

// Splits and decodes the token without looking at its signature, then checks
// "exp" against `now` (with kExpiryLeeway).
tl::expected<DecodedToken, JwtError> decode_unverified(std::string_view token,
                                                       std::chrono::system_clock::time_point now);

class VerificationKey;

// Decodes the token again and verifies its signature with `key` under the
// header's own algorithm, then checks "exp" as decode_unverified does.
tl::expected<DecodedToken, JwtError> decode_verified(std::string_view token, const VerificationKey& key,
                                                     std::chrono::system_clock::time_point now);

}  // namespace velder::controlplane
