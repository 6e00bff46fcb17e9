#pragma once
// Signing an outgoing request's header fields with resolved AWS settings:
// the workload's own signature fields are removed, the signer's are set.
// Shared by the request signing filter and zarv-function calls.
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "http/fields.hpp"
#include "types/signing_record.hpp"

namespace velder::credential_resolver {

// False when the request announces its payload hash itself (S3's
// x-amz-content-sha256): then the body need not be read for signing.
bool signing_needs_body(const http::HeaderList& headers, const types::SignatureKindAws& aws);

// Removes every "x-amz-date", "x-amz-security-token" and "authorization"
// field: a request that is to be signed never goes on with the workload's
// own signature, signed or not.
void remove_signature_fields(http::HeaderList& headers);

// Removes the signature fields, signs method, URI (absolute, or origin form
// with a Host field), the remaining fields whose values are signable (the
// others go on unsigned) and `body` (ignored when the payload hash is
// announced), and sets the signing fields. The error is the signer's text;
// the removed fields stay removed, an announced payload hash is kept.
tl::expected<void, std::string> sign_http_request(http::HeaderList& headers, std::string_view method,
                                                  std::string_view uri, std::string_view body,
                                                  const types::SignatureKindAws& aws);

}  // namespace velder::credential_resolver
