#pragma once

#include <optional>
#include <string_view>
#include <tl/expected.hpp>

#include "net/url.hpp"

namespace velder::net {

// The URL Standard's basic URL parser (internal to Url).
class UrlParser {
 public:
  static tl::expected<Url, UrlError> parse(std::string_view input, const Url* base);
  // Replaces the path as the pathname setter does (path start state override).
  static void set_path(Url& url, std::string_view input);
  // The parse of "http(s)://host[:port]/" with a plain name or dotted IPv4
  // host, without the state machine; none for any other input.
  static std::optional<Url> parse_plain_origin(std::string_view input);

 private:
  class Machine;
};

}  // namespace velder::net
