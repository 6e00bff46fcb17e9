#pragma once
// The issuer's keys, each checked once. Checking a public key is costly for
// large RSA keys (about 1.5 s at 16384 bits), so the check runs on the
// blocking pool, never on a runtime worker, and its outcome (the key, or why
// it is unusable) is kept per key id and key material for the tokens that
// follow: a key set is fetched again for every token.
//
//   auto key = co_await checked_keys().key_for(*jwk);   // VerificationKey or JwtError
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <tl/expected.hpp>
#include <utility>

#include "controlplane/jwks.hpp"
#include "controlplane/jwks_key.hpp"

namespace velder::controlplane {

using KeyCheckResult = tl::expected<VerificationKey, JwtError>;

// Outcomes kept at most; the oldest goes first.
inline constexpr std::size_t kCheckedKeysCapacity = 64;

class CheckedKeys {
public:
    using Check = std::function<KeyCheckResult(const Jwk&)>;

    CheckedKeys(Check check, std::size_t capacity) : check_(std::move(check)), capacity_(capacity) {}
    CheckedKeys(const CheckedKeys&) = delete;
    CheckedKeys& operator=(const CheckedKeys&) = delete;

    // The checked key of `jwk`; the check runs the first time its id and
    // material are seen (inline when there is no runtime, as in tools).
    boost::asio::awaitable<KeyCheckResult> key_for(Jwk jwk);

    // How many checks have run.
    std::size_t checks_run() const;

private:
    Check check_;
    const std::size_t capacity_;
    mutable std::mutex m_;
    std::map<std::string, KeyCheckResult> outcomes_;
    std::deque<std::string> order_;  // keys of outcomes_, oldest first
    std::size_t checks_run_ = 0;
};

// The process-wide keys, checked with verification_key().
CheckedKeys& checked_keys();

}  // namespace velder::controlplane
