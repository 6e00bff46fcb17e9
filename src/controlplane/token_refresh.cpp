#include "controlplane/token_refresh.hpp"

#include "logging/log.hpp"
#include "runtime/time.hpp"

namespace velder::controlplane {

namespace asio = boost::asio;

namespace {
constexpr const char* kTarget = "korvel_controlplane::connection::token";
}  // namespace

asio::awaitable<void> run_token_refresh(std::shared_ptr<const TokenFetching> fetcher,
                                        std::shared_ptr<TokenStoring> store, TokenRefreshSettings settings) {
    const auto sleep = [&settings](std::chrono::nanoseconds d) -> asio::awaitable<void> {
        return settings.sleep ? settings.sleep(d) : runtime::sleep_for(d);
    };
    for (;;) {
        VELDER_LOG_INFO(kTarget, "Refreshing token");
        auto token = co_await fetcher->fetch_token();
        if (token) {
            std::optional<StoredToken> stored = StoredToken::from_mostrin(std::move(*token));
            co_await store->set_token(std::move(stored));
            VELDER_LOG_INFO(kTarget, "Token refreshed");
            settings.backoff.reset();
            co_await sleep(settings.interval);
            continue;
        }
        VELDER_LOG_WARN(kTarget, "Error when fetching token. Will attempt to refresh in {} seconds. Error: {}",
                        settings.backoff.current.secs, token.error().message());
        co_await sleep(settings.backoff.current.to_chrono());
        types::next_backoff_delay(settings.backoff);
    }
}

asio::awaitable<void> run_token_refresh(TokenFetcher fetcher, std::uint64_t interval_secs) {
    TokenRefreshSettings settings;
    settings.interval = std::chrono::seconds(interval_secs);
    std::shared_ptr<const TokenFetching> shared_fetcher = std::make_shared<const TokenFetcher>(std::move(fetcher));
    std::shared_ptr<TokenStoring> store = std::make_shared<GlobalTokenStore>();
    co_await run_token_refresh(std::move(shared_fetcher), std::move(store), std::move(settings));
}

}  // namespace velder::controlplane
