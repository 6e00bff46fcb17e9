#include "controlplane/jwks.hpp"

namespace velder::controlplane {

const json::Record<Jwk>& json_record(const Jwk*) {
    static const auto r = json::Record<Jwk>("Jwk")
                              .required("kty", &Jwk::kty)
                              .optional("kid", &Jwk::kid)
                              .optional("alg", &Jwk::alg)
                              .optional("use", &Jwk::use)
                              .optional("n", &Jwk::n)
                              .optional("e", &Jwk::e)
                              .optional("crv", &Jwk::crv)
                              .optional("x", &Jwk::x)
                              .optional("y", &Jwk::y);
    return r;
}

const json::Record<JwkSet>& json_record(const JwkSet*) {
    static const auto r = json::Record<JwkSet>("JwkSet").required("keys", &JwkSet::keys);
    return r;
}

json::Result<JwkSet> parse_jwk_set(std::string_view text) { return json::from_text<JwkSet>(text); }

const Jwk* find_key(const JwkSet& set, std::string_view kid) {
    for (const auto& key : set.keys) {
        if (key.kid && *key.kid == kid) return &key;
    }
    return nullptr;
}

}  // namespace velder::controlplane
