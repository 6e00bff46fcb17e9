#include "signing/header_list_signing.hpp"

#include <algorithm>

namespace velder::signing {

namespace {

bool iequals(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return (x >= 'A' && x <= 'Z' ? x + 32 : x) == (y >= 'A' && y <= 'Z' ? y + 32 : y);
  });
}

void remove_named(HeaderList& headers, std::string_view name) {
  std::erase_if(headers, [&](const auto& h) { return iequals(h.first, name); });
}

}  // namespace

bool is_signable_header_value(std::string_view value) noexcept {
  return std::all_of(value.begin(), value.end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
}

tl::expected<SigningOutput, SigningError> sign_header_list(std::string_view method, std::string_view uri,
                                                           HeaderList& headers, SignableBody body,
                                                           const SigningParams& params) {
  for (std::string_view name : {"x-amz-date", "x-amz-security-token", "authorization"}) remove_named(headers, name);

  std::vector<HeaderField> offered;
  offered.reserve(headers.size());
  for (const auto& [name, value] : headers) {
    if (is_signable_header_value(value)) offered.push_back({name, value});
  }
  auto output = sign(SignableRequest{.method = method, .uri = uri, .headers = offered, .body = body}, params);
  if (!output) return output;
  for (const auto& [name, value] : output->headers) {
    remove_named(headers, name);
    headers.emplace_back(name, value);
  }
  return output;
}

}  // namespace velder::signing
