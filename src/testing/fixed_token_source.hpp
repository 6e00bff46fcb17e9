#pragma once
// A held token that answers both token seams: every fetch and every read
// give a copy of the token it was made with, and set_token leaves it as it
// is. For tests whose token never changes.
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "controlplane/token.hpp"
#include "controlplane/token_fetcher.hpp"
#include "controlplane/token_store.hpp"

namespace velder::testing {

class FixedTokenSource final : public controlplane::TokenFetching, public controlplane::TokenStoring {
public:
    explicit FixedTokenSource(controlplane::StoredToken token) : token_(std::move(token)) {}

    boost::asio::awaitable<tl::expected<controlplane::ValidatedToken, controlplane::TokenError>> fetch_token()
        const override {
        co_return token_.token;
    }

    boost::asio::awaitable<std::optional<controlplane::StoredToken>> token() override { co_return token_; }

    // The given token is dropped: the held one stays.
    boost::asio::awaitable<void> set_token(std::optional<controlplane::StoredToken>) override { co_return; }

    const controlplane::StoredToken& held() const noexcept { return token_; }

private:
    const controlplane::StoredToken token_;
};

}  // namespace velder::testing
