#pragma once
// The agent's access token: what a fetch validates (ValidatedToken), what
// the token slot of the control-plane state holds (StoredToken), and the
// error of a failed fetch or refresh. The token text never reaches a log
// line, an error text or a debug form.
#include <chrono>
#include <string>

#include "controlplane/jwt.hpp"
#include "base/error_chain.hpp"

namespace velder::controlplane {

using UtcSeconds = std::chrono::sys_seconds;

// A failed token fetch or refresh; display() is the message callers log.
class TokenError final : public base::ChainedError {
public:
    explicit TokenError(std::string message) : message_(std::move(message)) {}
    const std::string& message() const noexcept { return message_; }
    std::string display() const override { return message_; }
    bool operator==(const TokenError& o) const { return message_ == o.message_; }

private:
    std::string message_;
};

struct ValidatedToken {
    JoseHeader header;
    Claims claims;
    // When the token stops being usable: the fetch's start time (whole
    // seconds) plus "expiresIn"; "exp" only decides acceptance.
    UtcSeconds expires_at{};
    std::string access_token;

    bool operator==(const ValidatedToken&) const = default;
};

// Where a stored token came from; the agent has one source.
enum class TokenSource : std::uint8_t { FromMostrin };

struct StoredToken {
    TokenSource source = TokenSource::FromMostrin;
    ValidatedToken token;

    static StoredToken from_mostrin(ValidatedToken t) { return StoredToken{TokenSource::FromMostrin, std::move(t)}; }

    const std::string& access_token() const noexcept { return token.access_token; }
    UtcSeconds expires_at() const noexcept { return token.expires_at; }
    const Claims& claims() const noexcept { return token.claims; }

    bool operator==(const StoredToken&) const = default;
};

// A token is refreshed this long before it expires.
inline constexpr std::chrono::seconds kTokenExpiryMargin{5};

// True when `now` is at or after expires_at minus five seconds.
bool is_expiring(const StoredToken& token, std::chrono::system_clock::time_point now);
bool is_expiring(const StoredToken& token);

// Debug forms with the token text redacted.
std::string debug_form(const ValidatedToken& token);
std::string debug_form(const StoredToken& token);
std::string debug_form(const TokenError& error);

// "2024-05-01T12:00:00Z".
std::string format_utc(UtcSeconds t);

}  // namespace velder::controlplane
