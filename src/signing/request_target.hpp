#pragma once

#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace velder::signing::detail {

// The parts of a request URI that a signature covers. Views into the input.
struct RequestTarget {
  std::string_view scheme;     // empty for an origin-form target
  std::string_view host_port;  // Host header form: no user info, no default port
  std::string_view path;       // as sent; "/" when an absolute URI has none
  std::string_view query;      // without '?'
};

// Accepts an absolute URI ("https://host[:port]/path?query#fragment") or an
// origin-form target ("/path?query"). The fragment is ignored. Control
// characters anywhere, or an unusable authority, are refused with a reason.
tl::expected<RequestTarget, std::string> parse_request_target(std::string_view uri);

}  // namespace velder::signing::detail
