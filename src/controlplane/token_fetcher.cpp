#include "controlplane/token_fetcher.hpp"

#include <mutex>
#include <set>
#include <utility>

#include "controlplane/checked_keys.hpp"
#include "controlplane/jwks.hpp"
#include "controlplane/jwks_key.hpp"
#include "controlplane/jwt.hpp"
#include "controlplane/trusted_issuer.hpp"
#include "httpclient/http_client.hpp"
#include "httpclient/status.hpp"
#include "httpclient/url_display.hpp"
#include "json/json.hpp"
#include "logging/log.hpp"
#include "base/error_chain.hpp"
#include "base/user_agent.hpp"

namespace velder::controlplane {

namespace asio = boost::asio;
using namespace std::chrono;

namespace {

constexpr const char* kTarget = "korvel_controlplane::connection::token";
constexpr const char* kOidcTarget = "korvel_types::oidc";

// The body of a successful token response.
struct MostrinTokenResponseDetails {
    std::string access_token;
    std::string token_type;
    std::int64_t expires_in = 0;
};

struct MostrinTokenResponse {
    std::optional<MostrinTokenResponseDetails> token;
};

const json::Record<MostrinTokenResponseDetails>& json_record(const MostrinTokenResponseDetails*) {
    static const auto r = json::Record<MostrinTokenResponseDetails>("MostrinTokenResponseDetails")
                              .required({"access_token", "accessToken"}, &MostrinTokenResponseDetails::access_token)
                              .redacted()
                              .required({"token_type", "tokenType"}, &MostrinTokenResponseDetails::token_type)
                              .required({"expires_in", "expiresIn"}, &MostrinTokenResponseDetails::expires_in);
    return r;
}

const json::Record<MostrinTokenResponse>& json_record(const MostrinTokenResponse*) {
    static const auto r =
        json::Record<MostrinTokenResponse>("MostrinTokenResponse").optional("token", &MostrinTokenResponse::token);
    return r;
}

tl::unexpected<TokenError> fail(std::string message) { return tl::unexpected(TokenError(std::move(message))); }

tl::unexpected<TokenError> fail(const JwtError& error) { return fail(error.message); }

// A key set fetched over http travels in clear: say so once per issuer.
void warn_once_if_clear_text(const std::string& issuer) {
    auto url = net::Url::parse(issuer);
    if (!url || url->scheme() != "http") return;
    static std::mutex mutex;
    static std::set<std::string> warned;
    {
        std::lock_guard lock(mutex);
        if (!warned.insert(issuer).second) return;
    }
    VELDER_LOG_WARN(kTarget, "Issuer {} uses http: its key set is fetched without TLS.", issuer);
}

// POST to the token endpoint; the validated response record.
asio::awaitable<tl::expected<MostrinTokenResponse, TokenError>> request_token(
    std::string endpoint, std::uint64_t timeout_ms, std::optional<TenantRootCa> tenant_root_ca) {
    httpclient::ClientOptions base;
    base.total_timeout = milliseconds(timeout_ms);
    base.max_redirects = httpclient::kDefaultMaxRedirects;
    auto options = co_await httpclient::with_shared_user_agent(std::move(base));
    if (tenant_root_ca) {
        if (auto pem = co_await tenant_root_ca->stored_tenant_root_ca()) options.extra_root_pems.push_back(*pem);
    }
    auto client = httpclient::HttpClient::build(std::move(options));
    if (!client) co_return fail(base::format_error_chain(client.error()));

    auto url = net::Url::parse(endpoint);
    if (!url) co_return fail("builder error; invalid token endpoint URL: " + std::string(net::to_string(url.error())));
    // The endpoint as the log shows it: a password in it is masked.
    const std::string shown = httpclient::display_url(*url);
    auto request = httpclient::HttpRequest::post(std::move(*url));
    request.headers.append("content-type", "application/json");
    request.headers.append("X-Korvel-Velder", std::string(base::kUserAgentVersion));
    auto response = co_await client->send_head(std::move(request));
    if (!response) co_return fail(base::format_error_chain(response.error()));
    if (response->status() != 200) {
        VELDER_LOG_ERROR(kTarget, "Unable to fetch a token from the Mostrin ({}). Status code: {}.", shown,
                         httpclient::status_text(response->status()));
        co_return fail("Get token call failed");
    }
    auto body = co_await response->read_body();
    if (!body) co_return fail(body.error().display());
    auto parsed = json::from_text<MostrinTokenResponse>(*body);
    if (!parsed) co_return fail(parsed.error().text());
    co_return std::move(*parsed);
}

// GET the issuer's key set: 3 s, no user agent, default roots only.
asio::awaitable<tl::expected<JwkSet, TokenError>> request_jwk_set(std::string jwks_url) {
    httpclient::ClientOptions options;
    options.total_timeout = duration_cast<milliseconds>(kJwksRequestTimeout);
    auto client = httpclient::HttpClient::build(std::move(options));
    if (!client) co_return fail(client.error().display());
    auto url = net::Url::parse(jwks_url);
    if (!url) co_return fail("builder error; invalid key set URL: " + std::string(net::to_string(url.error())));
    auto request = httpclient::HttpRequest::get(std::move(*url));
    auto response = co_await client->send_head(std::move(request));
    if (!response) co_return fail(response.error().display());
    if (!httpclient::is_success_status(response->status())) {
        co_return fail("Failed to fetch JWKS, received response code " + httpclient::status_text(response->status()));
    }
    auto body = co_await response->read_body();
    if (!body) co_return fail(body.error().display());
    auto set = parse_jwk_set(*body);
    if (!set) co_return fail("error decoding response body: " + set.error().text());
    co_return std::move(*set);
}

}  // namespace

asio::awaitable<tl::expected<ValidatedToken, TokenError>> TokenFetcher::fetch_token() const {
    // Copies: the caller's fetcher may go away while this runs.
    const std::string endpoint = token_endpoint_url_;
    const std::vector<net::Host> domains = trusted_issuer_domains_;
    const std::optional<TenantRootCa> tenant_root_ca = tenant_root_ca_;
    const std::uint64_t timeout_ms = request_timeout_ms_;

    VELDER_LOG_INFO(kTarget, "Fetching Korvel token.");
    const auto start = system_clock::now();
    auto response = co_await request_token(endpoint, timeout_ms, tenant_root_ca);
    if (!response) co_return tl::unexpected(std::move(response.error()));
    VELDER_LOG_INFO(kTarget, "Finished fetching Korvel token.");
    if (!response->token) co_return fail("Response doesn't have a token!");
    const MostrinTokenResponseDetails& details = *response->token;

    auto unverified = decode_unverified(details.access_token, system_clock::now());
    if (!unverified) co_return fail(unverified.error());
    if (!unverified->header.kid) co_return fail("No kid in token");
    const std::string kid = *unverified->header.kid;
    const std::string issuer = unverified->claims.iss;
    if (!is_trusted_issuer(domains, issuer)) co_return fail("Issuer " + issuer + " not found in trusted domains");
    warn_once_if_clear_text(issuer);

    const std::string jwks_url = issuer + std::string(kJwksPathSuffix);
    VELDER_LOG_DEBUG(kOidcTarget, "Fetching JWKS from {}", jwks_url);
    auto set = co_await request_jwk_set(jwks_url);
    if (!set) co_return tl::unexpected(std::move(set.error()));
    const Jwk* jwk = find_key(*set, kid);
    if (jwk == nullptr) co_return fail("No key with kid=" + kid + " found in JWKS");
    auto key = co_await checked_keys().key_for(*jwk);
    if (!key) co_return fail(key.error());
    auto verified = decode_verified(details.access_token, *key, system_clock::now());
    if (!verified) co_return fail(verified.error());

    auto expires_at = token_expiry(start, details.expires_in);
    if (!expires_at) co_return tl::unexpected(std::move(expires_at.error()));
    ValidatedToken token{std::move(verified->header), std::move(verified->claims), *expires_at,
                         details.access_token};
    co_return token;
}

TokenFetcher new_token_fetcher(std::string token_endpoint_url, std::optional<TenantRootCa> tenant_root_ca) {
    return TokenFetcher(std::move(token_endpoint_url), default_trusted_domains(), std::move(tenant_root_ca));
}

TokenFetcher with_trusted_issuer_domains(TokenFetcher fetcher, const std::vector<net::Host>& hosts) {
    fetcher.trusted_issuer_domains_ = trusted_domains_with_extra(hosts);
    return fetcher;
}

net::Url token_endpoint_url(net::Url mostrin_url) {
    mostrin_url.set_path("/api/token");
    return mostrin_url;
}

tl::expected<UtcSeconds, TokenError> token_expiry(system_clock::time_point start, std::int64_t expires_in) {
    // The largest whole number of seconds whose milliseconds fit a signed 64-bit integer.
    constexpr std::int64_t kMaxExpiresIn = INT64_MAX / 1000;
    if (expires_in > kMaxExpiresIn || expires_in < -kMaxExpiresIn) {
        return fail("The access token expires_in period is invalid: " + std::to_string(expires_in));
    }
    // Date-times stay within the years a calendar date can show.
    static const UtcSeconds kMin{sys_days{year{-32767} / January / 1}.time_since_epoch()};
    static const UtcSeconds kMax{sys_days{year{32767} / December / 31}.time_since_epoch() + seconds(86399)};
    const UtcSeconds start_secs = floor<seconds>(start);
    const std::int64_t base = start_secs.time_since_epoch().count();
    // Both terms are far below 2^62, so the sum cannot overflow.
    const std::int64_t sum = base + expires_in;
    if (sum < kMin.time_since_epoch().count() || sum > kMax.time_since_epoch().count()) {
        return fail("The access token expiration date could not be calculated: " + format_utc(start_secs) + " + PT" +
                    std::to_string(expires_in) + "S");
    }
    return UtcSeconds{seconds(sum)};
}

}  // namespace velder::controlplane
