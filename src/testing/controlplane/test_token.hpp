#pragma once
// Access tokens for tests: one really signed (RS256, with a key compiled
// into the test support only), one a record of placeholders.
//
//   auto token = sign_test_token("https://idp.velder.test", "acme", 3600, now_secs);
//   auto keys = controlplane::parse_jwk_set(test_signing_key_set_json());   // its public half
//
// Nothing outside the tests knows the key or its key id: its tokens verify
// only against a key set a test builds from its public half.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "controlplane/token.hpp"

namespace velder::testing {

inline constexpr std::string_view kTestSigningKeyId = "08874CXQKTIA";

// A token for `issuer` and `tenant` that expires `expires_in` seconds after
// `issue_time` (seconds since the Unix epoch), signed with the test key.
// Aborts (MockAbort) with "valid timestamp" when no expiry can be computed.
controlplane::ValidatedToken sign_test_token(std::string issuer, std::string tenant, std::int64_t expires_in,
                                             std::int64_t issue_time);

// Placeholders only: issuer "thisAlsoDoesNotMatter", tenant "abc123", and an
// access token that is no JSON Web Token. expires_at keeps whole seconds,
// which is all a token record holds.
controlplane::ValidatedToken test_token_record(std::chrono::system_clock::time_point expires_at);

// The test key (PKCS#8 PEM) and its public half as a key set:
// {"keys":[{"alg":"RS256","e":..,"kid":"08874CXQKTIA","kty":"RSA","n":..,"use":"sig"}]}.
std::string_view test_signing_key_pem();
std::string test_signing_key_set_json();

}  // namespace velder::testing
