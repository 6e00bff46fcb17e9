#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "signing/signing_error.hpp"
#include "signing/signing_params.hpp"

namespace velder::signing {

// What the payload hash of the canonical request is taken from.
class SignableBody {
 public:
  // SHA-256 of these bytes (a streamed or absent body signs as empty bytes).
  static SignableBody bytes(std::string_view data) { return SignableBody(Kind::Bytes, data); }
  // The literal "UNSIGNED-PAYLOAD".
  static SignableBody unsigned_payload() { return SignableBody(Kind::Unsigned, {}); }
  // A hex SHA-256 the caller already has.
  static SignableBody precomputed(std::string_view sha256_hex) { return SignableBody(Kind::Precomputed, sha256_hex); }

  enum class Kind { Bytes, Unsigned, Precomputed };
  Kind kind() const noexcept { return kind_; }
  std::string_view data() const noexcept { return data_; }

 private:
  SignableBody(Kind kind, std::string_view data) : kind_(kind), data_(data) {}
  Kind kind_;
  std::string_view data_;
};

struct HeaderField {
  std::string_view name;
  std::string_view value;
};

// A request to sign. Views only: everything must outlive the sign() call.
struct SignableRequest {
  std::string_view method;
  // An absolute URI ("https://host/path?query") or, with a Host header among
  // the headers, an origin-form target ("/path?query"). The path and query are
  // taken as they go on the wire (already percent-encoded).
  std::string_view uri;
  std::span<const HeaderField> headers;  // in the request's order; repeated names allowed
  SignableBody body = SignableBody::bytes({});
};

struct SigningOutput {
  // The headers to set on the request (replacing any of the same name), lower-case
  // names, in this order: x-amz-date, x-amz-security-token (with a session token),
  // x-amz-region-set (V4a), x-amz-content-sha256 (when asked for), authorization.
  std::vector<std::pair<std::string, std::string>> headers;
  // For tests and diagnostics. The canonical request can hold the session
  // token: never log it.
  std::string canonical_request;
  std::string string_to_sign;
  std::string signed_headers;
  std::string signature;  // hex (V4a: of the DER-encoded ECDSA signature)
};

// Signs the request with AWS Signature Version 4 or 4a, the signature carried
// in headers. The host signed is the request's Host header, else the URI's
// authority (without a default port).
tl::expected<SigningOutput, SigningError> sign(const SignableRequest& request, const SigningParams& params);

}  // namespace velder::signing
