// JWT decoding and key-set validation. Input: a token, a separator, a key
// set. Every key of the set is turned into a verification key and, where it
// suits the token's algorithm, used to verify the token. Oracle: a token
// that verifies also decodes unverified, to the same header and claims.
#include <chrono>

#include "controlplane/jwks.hpp"
#include "controlplane/jwks_key.hpp"
#include "controlplane/jwt.hpp"
#include "fuzz_support.hpp"

using namespace velder;
using namespace velder::controlplane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto parts = fuzz::split_parts(fuzz::input_text(data, size), 2);
    const std::string_view token = parts[0];
    const auto now = std::chrono::system_clock::time_point{} + std::chrono::seconds(1'700'000'000);
    auto unverified = decode_unverified(token, now);
    if (unverified) (void)jws_algorithm_name(unverified->header.alg);

    auto set = parse_jwk_set(parts[1]);
    if (!set) return 0;
    if (unverified && unverified->header.kid) (void)find_key(*set, *unverified->header.kid);
    std::size_t tried = 0;
    for (const Jwk& jwk : set->keys) {
        // Checking a large RSA key takes long (seconds at 16384 bits) and is
        // no parser work: keep the run fast.
        if (jwk.n && jwk.n->size() > 700) continue;
        if (++tried > 4) break;
        auto key = verification_key(jwk);
        if (!key) continue;
        auto verified = decode_verified(token, *key, now);
        if (!verified) continue;
        VELDER_FUZZ_CHECK(unverified.has_value(), token);
        VELDER_FUZZ_CHECK(verified->header == unverified->header && verified->claims == unverified->claims, token);
    }
    return 0;
}
