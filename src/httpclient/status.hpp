#pragma once
// Status codes as log lines and error texts write them.
#include <string>
#include <string_view>

namespace velder::httpclient {

// The standard reason phrase ("Not Found"); empty for a code without one.
std::string_view canonical_reason(unsigned status) noexcept;

// The number, a blank and the standard reason phrase: "401 Unauthorized".
// A code without a standard phrase gives "599 <unknown status code>".
std::string status_text(unsigned status);

inline bool is_success_status(unsigned status) noexcept { return status >= 200 && status <= 299; }

}  // namespace velder::httpclient
