#include "signing/canonical_request.hpp"

#include <algorithm>

#include "signing/uri_encoding.hpp"

namespace velder::signing::detail {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

void append_canonical_uri(std::string& out, std::string_view path, const SigningSettings& settings) {
  std::string normalized;
  if (settings.path_normalization == UriPathNormalization::Enabled) {
    normalized = normalize_uri_path(path);
    path = normalized;
  }
  if (settings.percent_encoding == PercentEncodingMode::Double) {
    uri_encode_append(out, path, /*keep_slash=*/true);
  } else {
    out.append(path);
  }
}

void append_canonical_query(std::string& out, std::string_view query) {
  std::vector<std::pair<std::string, std::string>> params;
  std::size_t pos = 0;
  while (pos <= query.size() && !query.empty()) {
    const std::size_t end = std::min(query.find('&', pos), query.size());
    const std::string_view pair = query.substr(pos, end - pos);
    if (!pair.empty()) {
      const std::size_t eq = pair.find('=');
      const std::string_view name = pair.substr(0, eq);
      const std::string_view value = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
      params.emplace_back(uri_encode(query_decode(name), false), uri_encode(query_decode(value), false));
    }
    pos = end + 1;
  }
  std::sort(params.begin(), params.end());
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (i > 0) out.push_back('&');
    out.append(params[i].first);
    out.push_back('=');
    out.append(params[i].second);
  }
}

}  // namespace

void append_canonical_header_value(std::string& out, std::string_view value) {
  while (!value.empty() && is_blank(value.front())) value.remove_prefix(1);
  while (!value.empty() && is_blank(value.back())) value.remove_suffix(1);
  bool in_blank = false;
  for (char c : value) {
    if (is_blank(c)) {
      in_blank = true;
      continue;
    }
    if (in_blank) out.push_back(' ');
    in_blank = false;
    out.push_back(c);
  }
}

CanonicalRequest build_canonical_request(std::string_view method, const RequestTarget& target,
                                         std::vector<std::pair<std::string, std::string_view>> headers,
                                         std::string_view payload_hash, const SigningSettings& settings) {
  CanonicalRequest result;
  std::string& out = result.text;
  out.reserve(256);
  out.append(method);
  out.push_back('\n');
  append_canonical_uri(out, target.path, settings);
  out.push_back('\n');
  append_canonical_query(out, target.query);
  out.push_back('\n');

  // Stable: the values of a repeated header keep the request's order.
  std::stable_sort(headers.begin(), headers.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t i = 0; i < headers.size(); ++i) {
    const bool same_as_previous = i > 0 && headers[i].first == headers[i - 1].first;
    if (same_as_previous) {
      out.push_back(',');
    } else {
      if (i > 0) out.push_back('\n');
      out.append(headers[i].first);
      out.push_back(':');
      if (!result.signed_headers.empty()) result.signed_headers.push_back(';');
      result.signed_headers.append(headers[i].first);
    }
    append_canonical_header_value(out, headers[i].second);
  }
  if (!headers.empty()) out.push_back('\n');
  out.push_back('\n');
  out.append(result.signed_headers);
  out.push_back('\n');
  out.append(payload_hash);
  return result;
}

}  // namespace velder::signing::detail
