// The token-refresh task: its schedule with a recorded clock, and its
// recovery against the fake control plane going down and up.
#include "controlplane/token_refresh.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "controlplane/token_test_support.hpp"
#include "logging/capture.hpp"
#include "runtime/runtime.hpp"
#include "testing/block_on.hpp"
#include "testing/mock_token_fetching.hpp"
#include "testing/mock_token_storing.hpp"

namespace velder::controlplane {
namespace {

using namespace std::chrono;

struct StopLoop {};

ValidatedToken some_token() {
    ValidatedToken t;
    t.claims = Claims{std::nullopt, "https://acme.id.korvel.cloud", "acme", 0};
    t.expires_at = UtcSeconds{sys_days{2030y / January / 1}};
    t.access_token = "a.b.c";
    return t;
}

TEST(TokenRefresh, BacksOffOnFailureAndRefreshesOnTheFixedInterval) {
    // Fetch outcomes in order: six failures, a success, two failures.
    const std::vector<bool> outcomes = {false, false, false, false, false, false, true, false, false};
    auto fetcher = std::make_shared<testing::MockTokenFetching>();
    std::atomic<std::size_t> call{0};
    fetcher->expect_fetch_token().will([&]() -> testing::FetchTokenResult {
        if (outcomes.at(call++)) return some_token();
        return tl::unexpected(TokenError("Get token call failed"));
    });
    auto store = std::make_shared<testing::MockTokenStoring>();
    store->expect_set_token().with(std::optional<StoredToken>(StoredToken::from_mostrin(some_token()))).once().returns();

    std::vector<seconds> sleeps;
    TokenRefreshSettings settings;
    settings.sleep = [&sleeps, &outcomes](nanoseconds d) -> boost::asio::awaitable<void> {
        sleeps.push_back(duration_cast<seconds>(d));
        if (sleeps.size() == outcomes.size()) throw StopLoop{};
        co_return;
    };
    logging::CapturedLines log;
    EXPECT_THROW(testing::block_on(run_token_refresh(fetcher, store, std::move(settings))), StopLoop);

    const std::vector<seconds> expected = {1s, 2s, 4s, 8s, 16s, 16s, 2880s, 1s, 2s};
    EXPECT_EQ(sleeps, expected);
    EXPECT_TRUE(log.has_message(
        "Error when fetching token. Will attempt to refresh in 1 seconds. Error: Get token call failed"));
    EXPECT_TRUE(log.has_message(
        "Error when fetching token. Will attempt to refresh in 16 seconds. Error: Get token call failed"));
    EXPECT_TRUE(log.has_message("Token refreshed"));
    EXPECT_TRUE(log.has_message("Refreshing token"));
}

bool wait_for(const logging::CapturedLines& log, std::string_view text, seconds limit) {
    const auto deadline = steady_clock::now() + limit;
    while (steady_clock::now() < deadline) {
        if (log.contains(text)) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

TEST(TokenRefresh, RecoversWhenTheTokenEndpointComesBack) {
    auto& fake = test::fresh_fake();
    fake.https().stop();
    logging::CapturedLines log;
    runtime::Runtime rt({.worker_threads = 2, .blocking_threads = 1});
    auto task = rt.spawn(run_token_refresh(test::fake_fetcher(), kTokenRefreshIntervalSecs));

    ASSERT_TRUE(wait_for(log, "Will attempt to refresh in 1 seconds. Error: error sending request for url", 10s));
    fake.https().start();
    ASSERT_TRUE(wait_for(log, "Token refreshed", 15s));
    task.abort();
    EXPECT_TRUE(runtime::block_on(rt, task.join()).error().is_cancelled());

    auto stored = testing::block_on(GlobalTokenStore().token());
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->claims().iss, test::ip_base());
}

}  // namespace
}  // namespace velder::controlplane
