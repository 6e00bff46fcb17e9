#pragma once

#include <ostream>
#include <string>

namespace velder::signing {

struct SigningError {
  enum class Kind {
    InvalidRequest,  // the request cannot be signed: URI, method, header name or value
    InvalidParams,   // credentials, region or service text unusable in the signature headers
    Crypto,          // the crypto library failed
  };
  Kind kind;
  std::string message;  // display text

  friend std::ostream& operator<<(std::ostream& os, const SigningError& e) { return os << e.message; }
};

}  // namespace velder::signing
