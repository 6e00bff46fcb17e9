#pragma once
// The token-refresh task: fetches a token at once and stores it, then again
// every interval (2880 s at start-up), whatever the token's lifetime. A
// failed fetch is retried after 1, 2, 4, 8, 16, 16, ... s; a success resets
// the delay.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "controlplane/token_fetcher.hpp"
#include "controlplane/token_store.hpp"
#include "types/backoff.hpp"

namespace velder::controlplane {

inline constexpr std::uint64_t kTokenRefreshIntervalSecs = 2880;

struct TokenRefreshSettings {
    std::chrono::seconds interval{kTokenRefreshIntervalSecs};
    types::Backoff backoff = types::Backoff::start(types::Delay::from_secs(1), types::Delay::from_secs(16), 2);
    // Empty: runtime::sleep_for. Tests put a recorder here.
    std::function<boost::asio::awaitable<void>(std::chrono::nanoseconds)> sleep;
};

// The task body at start-up: stores into GlobalTokenStore. Never returns.
boost::asio::awaitable<void> run_token_refresh(TokenFetcher fetcher, std::uint64_t interval_secs);

// The same loop over any fetcher and store.
boost::asio::awaitable<void> run_token_refresh(std::shared_ptr<const TokenFetching> fetcher,
                                               std::shared_ptr<TokenStoring> store, TokenRefreshSettings settings);

}  // namespace velder::controlplane
