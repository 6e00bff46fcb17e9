#pragma once
// The certificates of a PEM text, as the control plane sends an issued chain:
// every CERTIFICATE block in order, other blocks skipped, text between blocks
// ignored. A block without its end line, or with bad base64, is an error
// naming the problem; no block at all is an empty list, not an error.
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "proxy/tls/tls_key_pair.hpp"

namespace velder::proxy {

tl::expected<std::vector<DerBytes>, std::string> parse_pem_certificates(std::string_view text);

// Only the complete CERTIFICATE blocks of a PEM text, as they stand, one per
// line group: what may be logged of a chain that could hold other blocks
// (a private key) or other text.
std::string pem_certificate_blocks(std::string_view text);

}  // namespace velder::proxy
