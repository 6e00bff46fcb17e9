#pragma once
// What an HTTP/1.1 request puts on the wire, after the checks that make a
// request unsendable (a builder error).
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "http/message.hpp"
#include "httpclient/failure.hpp"
#include "httpclient/http_message.hpp"

namespace velder::httpclient::detail {

// Method a token, URL http or https with a host, field names tokens, field
// values free of control characters other than tab. Failure texts name the
// field but never show a value.
tl::expected<void, Failure> validate_request(const HttpRequest& request);

// Request line target, "host" (unless the request has one), the request's
// fields in order, "user-agent" when given and the request has none. The
// codec adds the framing fields ("content-length" and "transfer-encoding" of
// the request are replaced).
http::RequestHead request_head(const HttpRequest& request, const std::optional<std::string>& user_agent);

// The body to send: the request's own, or an empty one for a method that
// usually carries a body (so that "content-length: 0" goes out).
http::Body request_body(http::Body body, const std::string& method);

}  // namespace velder::httpclient::detail
