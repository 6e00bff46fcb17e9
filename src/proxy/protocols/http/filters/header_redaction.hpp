#pragma once
// Header values that carry credentials never leave the agent in an event or
// a log line: the value of a listed header is replaced, its name kept.
//
//   entry.second.assign(redacted_request_value("authorization", value));
//   auto listed = redact_set_cookie(response_headers);
#include <span>
#include <string_view>
#include <vector>

#include "proxy/protocols/http/http_filter_context.hpp"

namespace velder::proxy {

inline constexpr std::string_view kRedactedValue = "***REDACTED***";

// Names of request headers whose values are redacted (lower case).
std::span<const std::string_view> request_redaction_list() noexcept;
// Names of response headers whose values are redacted: "set-cookie".
std::span<const std::string_view> response_redaction_list() noexcept;

// True when the name's lower-case form is one of `names`.
bool is_listed_header(std::string_view name, std::span<const std::string_view> names);

// The entry with its value replaced when its name is listed; the name keeps
// its letter case.
ContextHeader redact_sensitive_headers(ContextHeader entry, std::span<const std::string_view> names);
// The value a request header shows in an event: the redaction mark when its
// name is on the request list, else the value itself.
std::string_view redacted_request_value(std::string_view name, std::string_view value);
// A copy of every entry with the response list, same length and order.
std::vector<ContextHeader> redact_set_cookie(const std::vector<ContextHeader>& entries);

}  // namespace velder::proxy
