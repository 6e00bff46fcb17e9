#include "net/url.hpp"

#include <charconv>

#include "net/form_urlencoded.hpp"
#include "net/percent.hpp"
#include "net/url_parser.hpp"

namespace velder::net {

bool is_special_scheme(std::string_view scheme) noexcept {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

std::optional<std::uint16_t> default_port_for_scheme(std::string_view scheme) noexcept {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

tl::expected<Url, UrlError> Url::parse(std::string_view input) { return UrlParser::parse(input, nullptr); }

tl::expected<Url, UrlError> Url::parse(std::string_view input, const Url& base) {
  return UrlParser::parse(input, &base);
}

bool Url::is_special() const noexcept { return is_special_scheme(scheme_); }

std::optional<std::string> Url::host_str() const {
  if (!host_) return std::nullopt;
  return host_->serialize();
}

std::optional<std::uint16_t> Url::port_or_known_default() const noexcept {
  if (port_) return port_;
  return default_port_for_scheme(scheme_);
}

std::string Url::origin_text() const {
  std::string out = scheme_;
  out += "://";
  if (host_) out += host_->serialize();
  if (port_) {
    out.push_back(':');
    out += std::to_string(*port_);
  }
  return out;
}

std::string Url::href() const {
  std::string out;
  out.reserve(scheme_.size() + username_.size() + password_.size() + path_.size() + 32 +
              (query_ ? query_->size() : 0) + (fragment_ ? fragment_->size() : 0));
  out += scheme_;
  out.push_back(':');
  if (host_) {
    out += "//";
    if (has_credentials()) {
      out += username_;
      if (!password_.empty()) {
        out.push_back(':');
        out += password_;
      }
      out.push_back('@');
    }
    out += host_->serialize();
    if (port_) {
      char buf[8];
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, *port_);
      (void)ec;
      out.push_back(':');
      out.append(buf, end);
    }
  } else if (!opaque_path_ && path_.size() > 1 && path_[0] == '/' && path_[1] == '/') {
    // Without "/." the empty first segment would read back as a host.
    out += "/.";
  }
  out += path_;
  if (query_) {
    out.push_back('?');
    out += *query_;
  }
  if (fragment_) {
    out.push_back('#');
    out += *fragment_;
  }
  return out;
}

std::string Url::path_and_query() const {
  std::string out = path_.empty() ? std::string("/") : path_;
  if (query_) {
    out.push_back('?');
    out += *query_;
  }
  return out;
}

QueryPairs Url::query_pairs() const {
  if (!query_) return {};
  return form_urlencoded_parse(*query_);
}

void Url::set_path(std::string_view path) { UrlParser::set_path(*this, path); }

void Url::set_query(std::optional<std::string_view> query) {
  if (!query) {
    query_.reset();
    return;
  }
  query_.emplace();
  percent_encode_append(*query_, *query, is_special() ? kSpecialQuerySet : kQuerySet);
}

void Url::set_fragment(std::optional<std::string_view> fragment) {
  if (!fragment) {
    fragment_.reset();
    return;
  }
  fragment_.emplace();
  percent_encode_append(*fragment_, *fragment, kFragmentSet);
}

void Url::append_query_pair(std::string_view name, std::string_view value) {
  if (!query_) query_.emplace();
  if (!query_->empty()) query_->push_back('&');
  form_urlencoded_encode_append(*query_, name);
  query_->push_back('=');
  form_urlencoded_encode_append(*query_, value);
}

void Url::set_query_pairs(const QueryPairs& pairs) {
  if (pairs.empty()) {
    query_.reset();
    return;
  }
  query_ = form_urlencoded_serialize(pairs);
}

}  // namespace velder::net
