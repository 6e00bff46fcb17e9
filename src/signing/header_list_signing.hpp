#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "signing/signer.hpp"

namespace velder::signing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Tab and visible ASCII (0x20 to 0x7E) only: the values the agent offers for signing.
bool is_signable_header_value(std::string_view value) noexcept;

// Signs a request whose headers are a list, by the agent's rules:
// 1. removes every "x-amz-date", "x-amz-security-token" and "authorization"
//    header (any letter case), so an old signature or placeholder never survives;
// 2. offers the remaining headers for signing in list order, except those whose
//    value fails is_signable_header_value (they stay on the request, unsigned);
// 3. signs; on success sets the signer's headers on the list (replacing any
//    value of the same name) and returns the output.
// Step 1 happens even when signing then fails.
tl::expected<SigningOutput, SigningError> sign_header_list(std::string_view method, std::string_view uri,
                                                           HeaderList& headers, SignableBody body,
                                                           const SigningParams& params);

}  // namespace velder::signing
