#pragma once
// The issuer's JSON Web Key Set (RFC 7517) and the lookup of a token's key.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "json/json.hpp"

namespace velder::controlplane {

// One key of the set, public members only; the members of other key types
// and unknown members are ignored.
struct Jwk {
    std::string kty;
    std::optional<std::string> kid;
    std::optional<std::string> alg;
    std::optional<std::string> use;
    std::optional<std::string> n;    // RSA modulus
    std::optional<std::string> e;    // RSA exponent
    std::optional<std::string> crv;  // EC / OKP curve
    std::optional<std::string> x;
    std::optional<std::string> y;
};

struct JwkSet {
    std::vector<Jwk> keys;
};

const json::Record<Jwk>& json_record(const Jwk*);
const json::Record<JwkSet>& json_record(const JwkSet*);

// The whole text as one key set (strict: duplicate members fail).
json::Result<JwkSet> parse_jwk_set(std::string_view text);

// The first key whose "kid" equals `kid`.
const Jwk* find_key(const JwkSet& set, std::string_view kid);

}  // namespace velder::controlplane
