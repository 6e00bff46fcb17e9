#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "signing/request_target.hpp"
#include "signing/signing_params.hpp"

namespace velder::signing::detail {

struct CanonicalRequest {
  std::string text;
  std::string signed_headers;  // "host;x-amz-date"
};

// headers: (lower-case name, value) pairs to sign, in the request's order;
// values of one name are joined with "," in that order.
CanonicalRequest build_canonical_request(std::string_view method, const RequestTarget& target,
                                         std::vector<std::pair<std::string, std::string_view>> headers,
                                         std::string_view payload_hash, const SigningSettings& settings);

// Trims blanks and tabs at both ends and collapses each inner run of them into one blank.
void append_canonical_header_value(std::string& out, std::string_view value);

}  // namespace velder::signing::detail
