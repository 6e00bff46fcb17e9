#pragma once
// The process-wide token slot (a member of ControlPlaneState) and the token
// provider through which the command channel and registration take the
// current token, refreshed first when it is about to expire.
//
//   auto provider = new_token_provider(std::make_unique<GlobalTokenStore>(),
//                                      std::make_unique<TokenFetcher>(fetcher));
//   auto token = co_await provider.current_token();   // StoredToken or TokenError
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "controlplane/token.hpp"
#include "controlplane/token_fetcher.hpp"

namespace velder::controlplane {

class TokenStoring {
public:
    virtual ~TokenStoring() = default;
    // A copy of the slot's content; nothing while it is empty.
    virtual boost::asio::awaitable<std::optional<StoredToken>> token() = 0;
    // Makes `token` the slot's content.
    virtual boost::asio::awaitable<void> set_token(std::optional<StoredToken> token) = 0;
};

// The slot of control_plane_state(); every instance uses the same one.
class GlobalTokenStore final : public TokenStoring {
public:
    boost::asio::awaitable<std::optional<StoredToken>> token() override;
    boost::asio::awaitable<void> set_token(std::optional<StoredToken> token) override;
};

// Copies share the same store and fetcher.
struct TokenProvider {
    std::shared_ptr<TokenStoring> store;
    std::shared_ptr<TokenFetching> fetcher;

    // The stored token; when it expires within 5 s, a freshly fetched one
    // (stored before it is returned). An empty slot fails with "The agent is
    // not registered." (the slot is never filled here); a failed refresh with
    // "Unable to get a new token from Mostrin: <message>", keeping the old token.
    boost::asio::awaitable<tl::expected<StoredToken, TokenError>> current_token() const;
};

TokenProvider new_token_provider(std::unique_ptr<TokenStoring> store, std::unique_ptr<TokenFetching> fetcher);

}  // namespace velder::controlplane
