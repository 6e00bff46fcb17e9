// The token slot, the expiry margin and the current-token operation.
#include "controlplane/token_store.hpp"

#include <gtest/gtest.h>

#include "logging/capture.hpp"
#include "testing/block_on.hpp"
#include "testing/mock_token_fetching.hpp"
#include "testing/mock_token_storing.hpp"

namespace velder::controlplane {
namespace {

using namespace std::chrono;
using testing::block_on;

StoredToken token_expiring_at(UtcSeconds at, std::string text = "hdr.payload.sig") {
    ValidatedToken t;
    t.claims = Claims{std::nullopt, "https://acme.id.korvel.cloud", "acme", 0};
    t.header.kid = "k1";
    t.expires_at = at;
    t.access_token = std::move(text);
    return StoredToken::from_mostrin(std::move(t));
}

UtcSeconds in(seconds s) { return floor<seconds>(system_clock::now()) + s; }

TEST(TokenStore, ExpiringFromFiveSecondsBeforeTheExpiry) {
    const UtcSeconds at = sys_days{2024y / May / 1};
    const auto token = token_expiring_at(at);
    EXPECT_FALSE(is_expiring(token, at - 6s));
    EXPECT_FALSE(is_expiring(token, at - 5s - 1ms));
    EXPECT_TRUE(is_expiring(token, at - 5s));
    EXPECT_TRUE(is_expiring(token, at - 4s));
    EXPECT_TRUE(is_expiring(token, at + 1h));
    // Expiries beyond the nanosecond clock's range, and at the bottom of the
    // range where the margin cannot be subtracted.
    EXPECT_FALSE(is_expiring(token_expiring_at(sys_days{30000y / January / 1}), system_clock::now()));
    EXPECT_TRUE(is_expiring(token_expiring_at(UtcSeconds::min()), system_clock::now()));
}

TEST(TokenStore, DebugFormRedactsTheTokenText) {
    const auto token = token_expiring_at(sys_days{2024y / May / 1}, "secret.token.text");
    const std::string text = debug_form(token);
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
    EXPECT_NE(text.find("***REDACTED***"), std::string::npos);
    EXPECT_NE(text.find("2024-05-01T00:00:00Z"), std::string::npos);
}

TEST(TokenStore, GlobalStoreReplacesTheSlotContent) {
    GlobalTokenStore store;
    const auto first = token_expiring_at(in(1h), "a.b.c");
    const auto second = token_expiring_at(in(2h), "d.e.f");
    block_on(store.set_token(first));
    EXPECT_EQ(block_on(store.token()), first);
    block_on(GlobalTokenStore().set_token(second));  // every instance shares the one slot
    EXPECT_EQ(block_on(store.token()), second);
}

struct ProviderFixture : ::testing::Test {
    std::unique_ptr<testing::MockTokenStoring> store_owner = std::make_unique<testing::MockTokenStoring>();
    std::unique_ptr<testing::MockTokenFetching> fetcher_owner = std::make_unique<testing::MockTokenFetching>();
    testing::MockTokenStoring& store = *store_owner;
    testing::MockTokenFetching& fetcher = *fetcher_owner;

    TokenProvider provider() { return new_token_provider(std::move(store_owner), std::move(fetcher_owner)); }
};

TEST_F(ProviderFixture, EmptySlotMeansNotRegisteredAndIsNeverFilledHere) {
    store.expect_token().once().returns(std::optional<StoredToken>{});
    store.expect_set_token().never();
    fetcher.expect_fetch_token().never();
    auto p = provider();
    logging::CapturedLines log;
    auto token = block_on(p.current_token());
    ASSERT_FALSE(token.has_value());
    EXPECT_EQ(token.error().message(), "The agent is not registered.");
    EXPECT_TRUE(log.has_message("The agent is not registered."));
}

TEST_F(ProviderFixture, FreshTokenIsReturnedAsStored) {
    const auto stored = token_expiring_at(in(60s));
    store.expect_token().once().returns(std::optional<StoredToken>(stored));
    store.expect_set_token().never();
    fetcher.expect_fetch_token().never();
    auto p = provider();
    auto token = block_on(p.current_token());
    ASSERT_TRUE(token.has_value());
    EXPECT_EQ(*token, stored);
}

TEST_F(ProviderFixture, ExpiringTokenIsRefreshedAndStoredBeforeItIsReturned) {
    for (seconds ahead : {4s, 0s, -3600s}) {
        SCOPED_TRACE(ahead.count());
        auto store_owner2 = std::make_unique<testing::MockTokenStoring>();
        auto fetcher_owner2 = std::make_unique<testing::MockTokenFetching>();
        const auto old_token = token_expiring_at(in(ahead), "old.token.x");
        const auto new_token = token_expiring_at(in(1h), "new.token.y");
        testing::Sequence order;
        store_owner2->expect_token().once().in_sequence(order).returns(std::optional<StoredToken>(old_token));
        fetcher_owner2->expect_fetch_token().once().in_sequence(order).returns(
            testing::FetchTokenResult(new_token.token));
        store_owner2->expect_set_token()
            .with(std::optional<StoredToken>(new_token))
            .once()
            .in_sequence(order)
            .returns();
        auto p = new_token_provider(std::move(store_owner2), std::move(fetcher_owner2));
        logging::CapturedLines log;
        auto token = block_on(p.current_token());
        ASSERT_TRUE(token.has_value()) << token.error().message();
        EXPECT_EQ(*token, new_token);
        EXPECT_TRUE(log.has_message("Token expired or expiring momentarily. Refreshing token."));
    }
}

TEST_F(ProviderFixture, FailedRefreshKeepsTheOldTokenAndReportsTheMessageOnly) {
    store.expect_token().once().returns(std::optional<StoredToken>(token_expiring_at(in(2s))));
    store.expect_set_token().never();
    fetcher.expect_fetch_token().once().returns(testing::FetchTokenResult(tl::unexpected(TokenError("Get token call failed"))));
    auto p = provider();
    logging::CapturedLines log;
    auto token = block_on(p.current_token());
    ASSERT_FALSE(token.has_value());
    EXPECT_EQ(token.error().message(), "Unable to get a new token from Mostrin: Get token call failed");
    EXPECT_TRUE(log.has_message("Unable to get a new token from Mostrin: Get token call failed"));
}

}  // namespace
}  // namespace velder::controlplane
