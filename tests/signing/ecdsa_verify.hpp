#pragma once

#include <string>
#include <string_view>

namespace velder::signing::testing {

// Verifies a DER ECDSA-P256-SHA256 signature (hex) over message with the public
// key given as hex X and Y coordinates.
bool verify_p256(std::string_view x_hex, std::string_view y_hex, std::string_view message,
                 std::string_view der_signature_hex);

}  // namespace velder::signing::testing
