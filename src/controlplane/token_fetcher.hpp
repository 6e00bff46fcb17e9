#pragma once
// Fetching the access token from the Mostrin and validating it.
//
//   auto fetcher = with_trusted_issuer_domains(
//       new_token_fetcher(token_endpoint_url(args->mostrin_url).href(), tenant_ca),
//       args->trusted_issuer_domains);
//   auto token = co_await fetcher.fetch_token();   // ValidatedToken or TokenError
//
// One fetch: POST to the token endpoint (16 s, the shared user agent, the
// default roots plus the tenant root CA when one is stored), exactly 200,
// the strict response record, "exp" (60 s leeway), "kid", the issuer's trust,
// the issuer's key set (3 s, default roots only, no user agent), the
// signature under the header's own (asymmetric) algorithm. Nothing is kept
// between fetches but the outcome of each key's check (checked_keys.hpp).
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "controlplane/tenant_root_ca.hpp"
#include "controlplane/token.hpp"
#include "net/host.hpp"
#include "net/url.hpp"

namespace velder::controlplane {

// The seam through which the token store and the refresh task fetch tokens.
class TokenFetching {
public:
    virtual ~TokenFetching() = default;
    virtual boost::asio::awaitable<tl::expected<ValidatedToken, TokenError>> fetch_token() const = 0;
};

inline constexpr std::uint64_t kTokenRequestTimeoutMs = 16000;
inline constexpr std::chrono::seconds kJwksRequestTimeout{3};
inline constexpr std::string_view kJwksPathSuffix = "/.well-known/openid-configuration/jwks";

class TokenFetcher final : public TokenFetching {
public:
    TokenFetcher(std::string token_endpoint_url, std::vector<net::Host> trusted_issuer_domains,
                 std::optional<TenantRootCa> tenant_root_ca)
        : token_endpoint_url_(std::move(token_endpoint_url)),
          trusted_issuer_domains_(std::move(trusted_issuer_domains)),
          tenant_root_ca_(std::move(tenant_root_ca)) {}

    const std::string& token_endpoint_url() const noexcept { return token_endpoint_url_; }
    const std::vector<net::Host>& trusted_issuer_domains() const noexcept { return trusted_issuer_domains_; }
    const std::optional<TenantRootCa>& tenant_root_ca() const noexcept { return tenant_root_ca_; }
    std::uint64_t request_timeout_ms() const noexcept { return request_timeout_ms_; }

    boost::asio::awaitable<tl::expected<ValidatedToken, TokenError>> fetch_token() const override;

private:
    friend TokenFetcher with_trusted_issuer_domains(TokenFetcher fetcher, const std::vector<net::Host>& hosts);

    std::string token_endpoint_url_;
    std::vector<net::Host> trusted_issuer_domains_;
    std::optional<TenantRootCa> tenant_root_ca_;
    std::uint64_t request_timeout_ms_ = kTokenRequestTimeoutMs;
};

// A fetcher that trusts the built-in issuer domains only.
TokenFetcher new_token_fetcher(std::string token_endpoint_url, std::optional<TenantRootCa> tenant_root_ca);

// The fetcher with its domains rebuilt as the built-ins followed by `hosts`.
TokenFetcher with_trusted_issuer_domains(TokenFetcher fetcher, const std::vector<net::Host>& hosts);

// The Mostrin URL with its path replaced by "/api/token" (query and fragment kept).
net::Url token_endpoint_url(net::Url mostrin_url);

// The expiry of a token fetched at `start`: start (whole seconds) plus
// `expires_in` seconds, or the fixed error texts when out of range.
tl::expected<UtcSeconds, TokenError> token_expiry(std::chrono::system_clock::time_point start,
                                                  std::int64_t expires_in);

}  // namespace velder::controlplane
