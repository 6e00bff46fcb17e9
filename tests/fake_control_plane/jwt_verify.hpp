#pragma once
// An independent check of the issuer's tokens: rebuild the public key from
// its JWK the way a validator does, and verify the signature with it.
#include <boost/json.hpp>
#include <string>

namespace velder::fakecp::test {

// True when `token` (compact form) verifies under `jwk` with the JWK's alg.
bool verify_with_jwk(const std::string& token, const boost::json::object& jwk);

}  // namespace velder::fakecp::test
