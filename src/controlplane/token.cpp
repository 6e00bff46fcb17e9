#include "controlplane/token.hpp"

#include <fmt/format.h>

#include "json/json.hpp"

namespace velder::controlplane {

bool is_expiring(const StoredToken& token, std::chrono::system_clock::time_point now) {
    // Compared in whole seconds: expiries far beyond the nanosecond clock's
    // range must not overflow, and for whole-second bounds flooring `now`
    // gives the same answer.
    const UtcSeconds now_secs = std::chrono::floor<std::chrono::seconds>(now);
    const UtcSeconds expires_at = token.expires_at();
    // Near the bottom of the range the subtraction would wrap: compare with
    // the expiry itself.
    if (expires_at.time_since_epoch() < UtcSeconds::min().time_since_epoch() + kTokenExpiryMargin) {
        return now_secs >= expires_at;
    }
    return now_secs >= expires_at - kTokenExpiryMargin;
}

bool is_expiring(const StoredToken& token) { return is_expiring(token, std::chrono::system_clock::now()); }

std::string format_utc(UtcSeconds t) {
    using namespace std::chrono;
    const auto day = floor<days>(t);
    const year_month_day ymd{day};
    const hh_mm_ss hms{t - day};
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                       hms.minutes().count(), hms.seconds().count());
}

std::string debug_form(const ValidatedToken& token) {
    std::string aud = token.claims.aud ? "Some(" + json::debug_text(*token.claims.aud) + ")" : "None";
    std::string kid = token.header.kid ? "Some(" + json::debug_text(*token.header.kid) + ")" : "None";
    return fmt::format(
        "ValidatedToken {{ header: Header {{ alg: {}, kid: {} }}, claims: Claims {{ aud: {}, iss: {}, tenant: {}, "
        "exp: {} }}, expires_at: {}, access_token: {} }}",
        jws_algorithm_name(token.header.alg), kid, aud, json::debug_text(token.claims.iss),
        json::debug_text(token.claims.tenant), token.claims.exp, format_utc(token.expires_at), json::kRedacted);
}

std::string debug_form(const StoredToken& token) { return "FromMostrin(" + debug_form(token.token) + ")"; }

std::string debug_form(const TokenError& error) { return "TokenError(" + json::debug_text(error.message()) + ")"; }

}  // namespace velder::controlplane
