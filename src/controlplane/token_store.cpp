#include "controlplane/token_store.hpp"

#include "controlplane/registration_state.hpp"
#include "logging/log.hpp"

namespace velder::controlplane {

namespace asio = boost::asio;

namespace {
constexpr const char* kTarget = "korvel_controlplane::connection::token";
}  // namespace

asio::awaitable<std::optional<StoredToken>> GlobalTokenStore::token() {
    auto state = co_await control_plane_state().lock();
    if (!state->token) co_return std::nullopt;
    co_return *state->token;
}

asio::awaitable<void> GlobalTokenStore::set_token(std::optional<StoredToken> token) {
    // Built before the lock: the lock covers the swap only.
    std::shared_ptr<const StoredToken> next;
    if (token) next = std::make_shared<const StoredToken>(std::move(*token));
    auto state = co_await control_plane_state().lock();
    state->token.swap(next);
}

asio::awaitable<tl::expected<StoredToken, TokenError>> TokenProvider::current_token() const {
    // Own handles: the provider may be dropped while this is suspended.
    const auto store_handle = store;
    const auto fetcher_handle = fetcher;
    auto stored = co_await store_handle->token();
    if (!stored) {
        VELDER_LOG_WARN(kTarget, "The agent is not registered.");
        co_return tl::unexpected(TokenError("The agent is not registered."));
    }
    VELDER_LOG_DEBUG(kTarget, "Checking for expired token");
    if (!is_expiring(*stored)) {
        VELDER_LOG_DEBUG(kTarget, "Token not expired");
        co_return std::move(*stored);
    }
    VELDER_LOG_INFO(kTarget, "Token expired or expiring momentarily. Refreshing token.");
    auto fresh = co_await fetcher_handle->fetch_token();
    if (!fresh) {
        std::string message = "Unable to get a new token from Mostrin: " + fresh.error().message();
        VELDER_LOG_ERROR(kTarget, "{}", message);
        co_return tl::unexpected(TokenError(std::move(message)));
    }
    StoredToken token = StoredToken::from_mostrin(std::move(*fresh));
    std::optional<StoredToken> copy = token;
    co_await store_handle->set_token(std::move(copy));
    co_return token;
}

TokenProvider new_token_provider(std::unique_ptr<TokenStoring> store, std::unique_ptr<TokenFetching> fetcher) {
    return TokenProvider{std::shared_ptr<TokenStoring>(std::move(store)),
                         std::shared_ptr<TokenFetching>(std::move(fetcher))};
}

}  // namespace velder::controlplane
