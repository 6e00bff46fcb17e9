#pragma once
// What a redirect response turns the request into.
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "httpclient/http_message.hpp"

namespace velder::httpclient {

// 301, 302, 303, 307 and 308.
bool is_redirect_status(unsigned status) noexcept;

// The next request after `previous` was answered with `status` and `location`:
// - the location is resolved against the previous URL and must be http or
//   https; a step from https down to http is refused;
// - 303 turns every method but HEAD into GET, 301 and 302 turn POST into GET;
//   such a GET drops the body and its content fields; 307 and 308 keep both;
// - on a change of origin (scheme, host or port) the credentials go:
//   authorization, proxy-authorization, cookie and a "host" field given by
//   the caller.
// Fails with the reason when the redirect cannot be followed, a streamed
// body that would have to be sent again included.
tl::expected<HttpRequest, std::string> redirect_request(const HttpRequest& previous, unsigned status,
                                                        std::string_view location);

}  // namespace velder::httpclient
