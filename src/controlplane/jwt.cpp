#include "controlplane/jwt.hpp"

#include <array>
#include <utility>

#include "controlplane/jwks_key.hpp"
#include "json/json.hpp"
#include "net/base64.hpp"

namespace velder::controlplane {

namespace {

constexpr std::array<std::pair<JwsAlgorithm, std::string_view>, 9> kAlgorithms{{
    {JwsAlgorithm::RS256, "RS256"},
    {JwsAlgorithm::RS384, "RS384"},
    {JwsAlgorithm::RS512, "RS512"},
    {JwsAlgorithm::PS256, "PS256"},
    {JwsAlgorithm::PS384, "PS384"},
    {JwsAlgorithm::PS512, "PS512"},
    {JwsAlgorithm::ES256, "ES256"},
    {JwsAlgorithm::ES384, "ES384"},
    {JwsAlgorithm::EdDSA, "EdDSA"},
}};

// The header as it is written; "alg" is mapped to JwsAlgorithm afterwards.
struct RawHeader {
    std::string alg;
    std::optional<std::string> kid;
    std::optional<std::string> typ;
};

const json::Record<RawHeader>& json_record(const RawHeader*) {
    static const auto r = json::Record<RawHeader>("Header")
                              .required("alg", &RawHeader::alg)
                              .optional("kid", &RawHeader::kid)
                              .optional("typ", &RawHeader::typ);
    return r;
}

tl::unexpected<JwtError> malformed(std::string why) {
    return tl::unexpected(JwtError{JwtError::Kind::Malformed, "The token is malformed: " + std::move(why)});
}

struct Segments {
    std::string_view header;
    std::string_view payload;
    std::string_view signature;
    std::string_view signing_input;  // header "." payload
};

tl::expected<Segments, JwtError> split(std::string_view token) {
    const auto first = token.find('.');
    if (first == std::string_view::npos) return malformed("expected three segments");
    const auto second = token.find('.', first + 1);
    if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
        return malformed("expected three segments");
    }
    return Segments{token.substr(0, first), token.substr(first + 1, second - first - 1), token.substr(second + 1),
                    token.substr(0, second)};
}

tl::expected<std::string, JwtError> decode_segment(std::string_view segment, std::string_view what) {
    auto bytes = net::base64_decode(segment, net::Base64Variant::UrlSafeNoPad);
    if (!bytes) return malformed(std::string(what) + " is not base64url: " + bytes.error().message());
    return std::move(*bytes);
}

tl::expected<void, JwtError> check_expiry(const Claims& claims, std::chrono::system_clock::time_point now) {
    const auto now_secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    if (claims.exp < now_secs - kExpiryLeeway.count()) {
        return tl::unexpected(JwtError{JwtError::Kind::Expired, "The token has expired"});
    }
    return {};
}

struct DecodedParts {
    DecodedToken token;
    Segments segments;
};

tl::expected<DecodedParts, JwtError> decode_parts(std::string_view token) {
    auto segments = split(token);
    if (!segments) return tl::unexpected(segments.error());
    auto header_json = decode_segment(segments->header, "header");
    if (!header_json) return tl::unexpected(header_json.error());
    auto raw = json::from_text<RawHeader>(*header_json);
    if (!raw) return malformed("header: " + raw.error().text());
    auto alg = jws_algorithm_from_name(raw->alg);
    if (!alg) {
        return tl::unexpected(JwtError{JwtError::Kind::UnsupportedAlgorithm,
                                       "The token's signing algorithm is not accepted (asymmetric algorithms only)"});
    }
    auto payload_json = decode_segment(segments->payload, "payload");
    if (!payload_json) return tl::unexpected(payload_json.error());
    auto claims = json::from_text<Claims>(*payload_json);
    if (!claims) return malformed("claims: " + claims.error().text());
    DecodedParts parts{DecodedToken{JoseHeader{*alg, std::move(raw->kid), std::move(raw->typ)}, std::move(*claims)},
                       *segments};
    return parts;
}

}  // namespace

const json::Record<Claims>& json_record(const Claims*) {
    static const auto r = json::Record<Claims>("Claims")
                              .optional("aud", &Claims::aud)
                              .required("iss", &Claims::iss)
                              .required("tenant", &Claims::tenant)
                              .required("exp", &Claims::exp);
    return r;
}

std::string_view jws_algorithm_name(JwsAlgorithm alg) noexcept {
    for (const auto& [value, name] : kAlgorithms) {
        if (value == alg) return name;
    }
    return "?";
}

std::optional<JwsAlgorithm> jws_algorithm_from_name(std::string_view name) noexcept {
    for (const auto& [value, text] : kAlgorithms) {
        if (text == name) return value;
    }
    return std::nullopt;
}

tl::expected<DecodedToken, JwtError> decode_unverified(std::string_view token,
                                                       std::chrono::system_clock::time_point now) {
    auto parts = decode_parts(token);
    if (!parts) return tl::unexpected(parts.error());
    if (auto ok = check_expiry(parts->token.claims, now); !ok) return tl::unexpected(ok.error());
    return std::move(parts->token);
}

tl::expected<DecodedToken, JwtError> decode_verified(std::string_view token, const VerificationKey& key,
                                                     std::chrono::system_clock::time_point now) {
    auto parts = decode_parts(token);
    if (!parts) return tl::unexpected(parts.error());
    if (auto ok = key.suits(parts->token.header.alg); !ok) return tl::unexpected(ok.error());
    auto signature = decode_segment(parts->segments.signature, "signature");
    if (!signature) return tl::unexpected(signature.error());
    if (auto ok = key.verify(parts->token.header.alg, parts->segments.signing_input, *signature); !ok) {
        return tl::unexpected(ok.error());
    }
    if (auto ok = check_expiry(parts->token.claims, now); !ok) return tl::unexpected(ok.error());
    return std::move(parts->token);
}

}  // namespace velder::controlplane
