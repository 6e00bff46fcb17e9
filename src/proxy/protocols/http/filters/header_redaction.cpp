#include "proxy/protocols/http/filters/header_redaction.hpp"

#include <array>
#include <string>

#include "http/fields.hpp"

namespace velder::proxy {
namespace {

// Proxy-Authorization is meant for the proxy and carries the workload's own
// credentials just like Authorization.
constexpr std::array<std::string_view, 5> kRequestList = {"authorization", "cookie", "x-amz-security-token",
                                                          "x-vault-token", "proxy-authorization"};
constexpr std::array<std::string_view, 1> kResponseList = {"set-cookie"};

}  // namespace

std::span<const std::string_view> request_redaction_list() noexcept { return kRequestList; }
std::span<const std::string_view> response_redaction_list() noexcept { return kResponseList; }

bool is_listed_header(std::string_view name, std::span<const std::string_view> names) {
    for (std::string_view listed : names) {
        // The listed names are lower case: comparing without case is
        // comparing the lower-case form.
        if (http::field_name_equals(name, listed)) return true;
    }
    return false;
}

ContextHeader redact_sensitive_headers(ContextHeader entry, std::span<const std::string_view> names) {
    if (is_listed_header(entry.first, names)) entry.second = std::string(kRedactedValue);
    return entry;
}

std::string_view redacted_request_value(std::string_view name, std::string_view value) {
    return is_listed_header(name, request_redaction_list()) ? kRedactedValue : value;
}

std::vector<ContextHeader> redact_set_cookie(const std::vector<ContextHeader>& entries) {
    std::vector<ContextHeader> out;
    out.reserve(entries.size());
    for (const auto& e : entries) out.push_back(redact_sensitive_headers(e, response_redaction_list()));
    return out;
}

}  // namespace velder::proxy
