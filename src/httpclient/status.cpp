#include "httpclient/status.hpp"

#include "http/message.hpp"

namespace velder::httpclient {

std::string_view canonical_reason(unsigned status) noexcept { return http::reason_phrase(status); }

std::string status_text(unsigned status) {
    std::string out = std::to_string(status);
    out += ' ';
    const auto reason = canonical_reason(status);
    out += reason.empty() ? std::string_view("<unknown status code>") : reason;
    return out;
}

}  // namespace velder::httpclient
