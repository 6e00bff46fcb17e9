#pragma once
// The bytes of an HTTP/1.1 request, after the checks that make a request
// unsendable (a builder error).
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "httpclient/failure.hpp"
#include "httpclient/http_message.hpp"

namespace velder::httpclient::detail {

// Method a token, URL http or https with a host, field names tokens, field
// values free of control characters other than tab. Failure texts name the
// field but never show a value.
tl::expected<void, Failure> validate_request(const HttpRequest& request);

// Request line, "host" (unless the request has one), the request's fields
// in order ("content-length" and "transfer-encoding" replaced), "user-agent"
// when given and the request has none, "content-length" when there is a body
// or the method usually carries one, an empty line and the body.
std::string serialize_request(const HttpRequest& request, const std::optional<std::string>& user_agent);

}  // namespace velder::httpclient::detail
