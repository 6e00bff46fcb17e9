#include "signing/signer.hpp"

#include <algorithm>
#include <ctime>

#include "signing/canonical_request.hpp"
#include "signing/digest.hpp"
#include "net/hex.hpp"
#include "signing/request_target.hpp"
#include "signing/sigv4a_key.hpp"

namespace velder::signing {

namespace {

constexpr std::string_view kV4Algorithm = "AWS4-HMAC-SHA256";
constexpr std::string_view kV4aAlgorithm = "AWS4-ECDSA-P256-SHA256";

bool is_tchar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_tchar); }

// A header value the signer can carry: no line breaks or other controls
// (they would let a value reshape the canonical request or the message).
bool is_header_value(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && c != '\t') || u == 0x7F;
  });
}

// Texts the signer writes into headers itself: visible ASCII, blank and tab.
bool is_plain_text(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

tl::unexpected<SigningError> request_error(std::string message) {
  return tl::unexpected(SigningError{SigningError::Kind::InvalidRequest, std::move(message)});
}
tl::unexpected<SigningError> params_error(std::string message) {
  return tl::unexpected(SigningError{SigningError::Kind::InvalidParams, std::move(message)});
}

struct Stamp {
  std::string date_time;  // 20150830T123600Z
  std::string date;       // 20150830
};

Stamp format_time(std::chrono::system_clock::time_point time) {
  const std::time_t t = std::chrono::system_clock::to_time_t(time);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  Stamp s{buf, std::string(buf, 8)};
  return s;
}

tl::expected<void, SigningError> check_params(const SigningParams& params) {
  const Credentials& c = params.credentials;
  if (!is_plain_text(c.access_key_id())) return params_error("access key id holds characters not allowed in a header");
  if (c.session_token() && !is_plain_text(*c.session_token()))
    return params_error("session token holds characters not allowed in a header");
  if (!is_plain_text(params.region)) return params_error("region holds characters not allowed in a header");
  if (!is_plain_text(params.service_name))
    return params_error("service name holds characters not allowed in a header");
  return {};
}

std::string v4_signature(const SigningParams& params, const Stamp& stamp, std::string_view string_to_sign) {
  std::string secret = "AWS4" + params.credentials.secret_access_key();
  auto k_date = detail::hmac_sha256(detail::as_bytes(secret), stamp.date);
  detail::wipe(secret.data(), secret.size());
  auto k_region = detail::hmac_sha256(k_date, params.region);
  auto k_service = detail::hmac_sha256(k_region, params.service_name);
  auto k_signing = detail::hmac_sha256(k_service, "aws4_request");
  const auto signature = detail::hmac_sha256(k_signing, string_to_sign);
  for (auto* k : {&k_date, &k_region, &k_service, &k_signing}) detail::wipe(k->data(), k->size());
  return net::hex_encode(signature);
}

}  // namespace

tl::expected<SigningOutput, SigningError> sign(const SignableRequest& request, const SigningParams& params) {
  if (!is_token(request.method)) return request_error("invalid HTTP method");
  auto target = detail::parse_request_target(request.uri);
  if (!target) return request_error("invalid URI: " + target.error());
  if (auto ok = check_params(params); !ok) return tl::unexpected(std::move(ok.error()));

  const bool v4a = params.version == SignatureVersion::V4a;
  const Credentials& creds = params.credentials;
  const bool sign_token = creds.session_token() && params.settings.session_token == SessionTokenMode::Include;
  const bool checksum_header = params.settings.payload_checksum == PayloadChecksumHeader::XAmzContentSha256;

  std::string payload_hash;
  switch (request.body.kind()) {
    case SignableBody::Kind::Bytes: payload_hash = detail::sha256_hex(request.body.data()); break;
    case SignableBody::Kind::Unsigned: payload_hash = "UNSIGNED-PAYLOAD"; break;
    case SignableBody::Kind::Precomputed:
      if (request.body.data().empty() || !is_plain_text(request.body.data()))
        return request_error("invalid precomputed payload hash");
      payload_hash = std::string(request.body.data());
      break;
  }

  const Stamp stamp = format_time(params.time);
  SigningOutput out;
  out.headers.reserve(5);  // to_sign below holds views into these values
  out.headers.emplace_back("x-amz-date", stamp.date_time);
  if (creds.session_token()) out.headers.emplace_back("x-amz-security-token", *creds.session_token());
  if (v4a) out.headers.emplace_back("x-amz-region-set", params.region);
  if (checksum_header) out.headers.emplace_back("x-amz-content-sha256", payload_hash);

  // The signer's own headers replace any of the same name in the request.
  auto set_by_signer = [&](std::string_view name) {
    return std::any_of(out.headers.begin(), out.headers.end(), [&](const auto& h) { return h.first == name; });
  };
  const auto& excluded = params.settings.excluded_headers;

  std::vector<std::pair<std::string, std::string_view>> to_sign;
  to_sign.reserve(request.headers.size() + out.headers.size() + 1);
  bool has_host = false;
  for (const HeaderField& h : request.headers) {
    if (!is_token(h.name)) return request_error("invalid header name");
    if (!is_header_value(h.value)) return request_error("invalid value of header " + std::string(h.name));
    std::string name = lower(h.name);
    if (std::find(excluded.begin(), excluded.end(), name) != excluded.end() || set_by_signer(name)) continue;
    has_host = has_host || name == "host";
    to_sign.emplace_back(std::move(name), h.value);
  }
  if (!has_host) {
    if (target->host_port.empty()) return request_error("no Host header and no host in the URI");
    to_sign.emplace_back("host", target->host_port);
  }
  for (const auto& [name, value] : out.headers) {
    if (name != "x-amz-security-token" || sign_token) to_sign.emplace_back(name, value);
  }

  auto canonical =
      detail::build_canonical_request(request.method, *target, std::move(to_sign), payload_hash, params.settings);
  out.canonical_request = std::move(canonical.text);
  out.signed_headers = std::move(canonical.signed_headers);

  const std::string_view algorithm = v4a ? kV4aAlgorithm : kV4Algorithm;
  std::string scope = stamp.date + "/";
  if (!v4a) scope += params.region + "/";
  scope += params.service_name + "/aws4_request";
  out.string_to_sign = std::string(algorithm) + "\n" + stamp.date_time + "\n" + scope + "\n" +
                       detail::sha256_hex(out.canonical_request);

  if (v4a) {
    auto key = cached_sigv4a_key(creds.access_key_id(), creds.secret_access_key());
    if (!key) return tl::unexpected(SigningError{SigningError::Kind::Crypto, std::move(key.error())});
    auto der = (*key)->sign(out.string_to_sign);
    if (!der) return tl::unexpected(SigningError{SigningError::Kind::Crypto, std::move(der.error())});
    out.signature = net::hex_encode(*der);
  } else {
    out.signature = v4_signature(params, stamp, out.string_to_sign);
  }

  out.headers.emplace_back("authorization", std::string(algorithm) + " Credential=" + creds.access_key_id() + "/" +
                                                scope + ", SignedHeaders=" + out.signed_headers +
                                                ", Signature=" + out.signature);
  return out;
}

}  // namespace velder::signing
