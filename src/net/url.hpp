#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include <tl/expected.hpp>

#include "net/host.hpp"
#include "net/url_error.hpp"

namespace velder::net {

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// A URL parsed by the WHATWG URL Standard (UTF-8 throughout). Components are
// stored in their serialized (percent-encoded) form.
class Url {
 public:
  // Parses an absolute URL. A relative reference fails with
  // RelativeUrlWithoutBase.
  static tl::expected<Url, UrlError> parse(std::string_view input);
  // Parses input against base (relative references resolved as in a browser).
  static tl::expected<Url, UrlError> parse(std::string_view input, const Url& base);
  // Resolves a reference against this URL: url.join("/api/x").
  tl::expected<Url, UrlError> join(std::string_view reference) const { return parse(reference, *this); }

  // Full serialization.
  std::string href() const;
  std::string to_string() const { return href(); }

  // Lower-case scheme without ":".
  const std::string& scheme() const noexcept { return scheme_; }
  // http, https, ws, wss, ftp, file.
  bool is_special() const noexcept;
  // Percent-encoded user name and password; empty when absent.
  const std::string& username() const noexcept { return username_; }
  const std::string& password() const noexcept { return password_; }
  bool has_credentials() const noexcept { return !username_.empty() || !password_.empty(); }

  bool has_host() const noexcept { return host_.has_value(); }
  const std::optional<Host>& host() const noexcept { return host_; }
  // The host as written in the URL (IPv6 in brackets); none without a host.
  std::optional<std::string> host_str() const;

  // Explicit non-default port; none when absent or the scheme's default.
  std::optional<std::uint16_t> port() const noexcept { return port_; }
  // port(), else the scheme's default (http/ws 80, https/wss 443, ftp 21).
  std::optional<std::uint16_t> port_or_known_default() const noexcept;

  // Serialized path: "/a/b", "" or an opaque path such as "x@y" of mailto:x@y.
  const std::string& path() const noexcept { return path_; }
  bool has_opaque_path() const noexcept { return opaque_path_; }
  // Query and fragment without "?" / "#"; none when absent, "" when empty.
  const std::optional<std::string>& query() const noexcept { return query_; }
  const std::optional<std::string>& fragment() const noexcept { return fragment_; }

  // Path then "?" query when present; "/" stands in for an empty path.
  std::string path_and_query() const;
  // scheme "://" host [":" port] for URLs with a host.
  std::string origin_text() const;

  // application/x-www-form-urlencoded pairs of the query ('+' read as a
  // space, percent-decoded, invalid UTF-8 replaced by U+FFFD).
  QueryPairs query_pairs() const;

  // Setters encode their input as the parser would.
  void set_path(std::string_view path);     // ignored for opaque paths
  void set_query(std::optional<std::string_view> query);
  void set_fragment(std::optional<std::string_view> fragment);
  // Appends name=value, form-urlencoded, joined to any existing query by "&".
  void append_query_pair(std::string_view name, std::string_view value);
  // Replaces the query with the form-urlencoded pairs (none when empty).
  void set_query_pairs(const QueryPairs& pairs);

  friend bool operator==(const Url& a, const Url& b) { return a.href() == b.href(); }

 private:
  friend class UrlParser;

  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<Host> host_;
  std::optional<std::uint16_t> port_;
  std::string path_;
  bool opaque_path_ = false;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// Default port of a special scheme (http, https, ws, wss, ftp); none otherwise.
std::optional<std::uint16_t> default_port_for_scheme(std::string_view scheme) noexcept;
bool is_special_scheme(std::string_view scheme) noexcept;

}  // namespace velder::net
