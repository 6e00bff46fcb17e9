#pragma once

#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "net/url_error.hpp"

namespace velder::net {

// The URL Standard's "domain to ASCII" with beStrict = false: UTS #46
// (CheckHyphens=false, CheckBidi=true, CheckJoiners=true,
// UseSTD3ASCIIRules=false, Transitional=false, VerifyDnsLength=false),
// then the forbidden domain code point check. Input is UTF-8 bytes (invalid
// sequences count as U+FFFD and fail). Both failures are IdnaError; the
// empty result is EmptyHost. A name that needs UTS #46 processing and is
// longer than any DNS name could come from (4064 bytes) is refused as
// IdnaError unconverted; plain ASCII names have no length limit.
tl::expected<std::string, UrlError> domain_to_ascii(std::string_view utf8);

}  // namespace velder::net
