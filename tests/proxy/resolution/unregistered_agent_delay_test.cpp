// Holding requests back while the agent is unregistered: the handler's
// decision, the window counted from the first test, and the production
// operations on the real control-plane state and default options.
#include "proxy/resolution/unregistered_agent_delay.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "controlplane/registration_state.hpp"
#include "controlplane/tenancy.hpp"
#include "controlplane/token.hpp"
#include "logging/capture.hpp"
#include "runtime/runtime.hpp"
#include "testing/block_on.hpp"
#include "testing/mock_unregistered_agent_handling.hpp"
#include "testing/mock_unregistered_agent_operations.hpp"

namespace velder::proxy {
namespace {

using namespace std::chrono_literals;

TEST(UnregisteredAgentDelay, HandlerAsksTheWindowOnlyWhenUnregistered) {
    struct Case {
        bool registered;
        bool within_window;
        int window_asks;
        int delays;
    };
    const Case cases[] = {
        {true, true, 0, 0},
        {false, true, 1, 1},
        {false, false, 1, 0},
    };
    for (const auto& c : cases) {
        auto ops = std::make_unique<testing::MockUnregisteredAgentOperations>();
        testing::Sequence order;
        ops->expect_is_registered().once().in_sequence(order).returns(c.registered);
        if (c.window_asks > 0) {
            ops->expect_is_within_delay_window().once().in_sequence(order).returns(c.within_window);
        } else {
            ops->expect_is_within_delay_window().never();
        }
        if (c.delays > 0) {
            ops->expect_delay().once().in_sequence(order).returns();
        } else {
            ops->expect_delay().never();
        }
        UnregisteredAgentHandler handler(std::move(ops));
        testing::block_on(handler.delay_if_unregistered());
    }
}

TEST(UnregisteredAgentDelay, WindowCountsWholeSecondsFromTheFirstTest) {
    const auto t0 = runtime::Clock::now();
    DelayWindowStart window;
    EXPECT_FALSE(window.start());
    EXPECT_TRUE(window.is_within(t0, 2));
    EXPECT_EQ(window.start(), t0);
    EXPECT_TRUE(window.is_within(t0 + 1500ms, 2));   // 1 whole second < 2
    EXPECT_FALSE(window.is_within(t0 + 2200ms, 2));  // 2 is not less than 2
    EXPECT_TRUE(window.is_within(t0 - 5s, 1));       // a clock behind the start counts as 0
    EXPECT_EQ(window.start(), t0);                   // set once only

    // A window of 0 never delays, yet the first test still sets the start.
    DelayWindowStart closed;
    EXPECT_FALSE(closed.is_within(t0 + 1h, 0));
    EXPECT_EQ(closed.start(), t0 + 1h);
    EXPECT_TRUE(closed.is_within(t0 + 1h + 900ms, 1));
}

TEST(UnregisteredAgentDelay, RacingFirstTestsShareOneStart) {
    DelayWindowStart window;
    const auto base = runtime::Clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&window, base, i] { window.is_within(base + std::chrono::milliseconds(i), 5); });
    }
    for (auto& t : threads) t.join();
    ASSERT_TRUE(window.start());
    EXPECT_GE(*window.start(), base);
    EXPECT_LT(*window.start(), base + 8ms);
}

TEST(UnregisteredAgentDelay, DelayLogsAndSleepsTheBuffer) {
    runtime::Runtime rt({.worker_threads = 1, .blocking_threads = 1});
    logging::CapturedLines log;
    const auto started = runtime::Clock::now();
    runtime::block_on(rt, delay_unregistered_request(150));
    EXPECT_GE(runtime::Clock::now() - started, 150ms);
    runtime::block_on(rt, delay_unregistered_request(0));
    const std::vector<std::string> expected = {
        "A request was received, but the Velder is currently unregistered. Waiting 150 milliseconds before "
        "handling the request.",
        "A request was received, but the Velder is currently unregistered. Waiting 0 milliseconds before "
        "handling the request.",
    };
    EXPECT_EQ(log.messages(), expected);
    EXPECT_TRUE(log.contains("INFO korvel_proxy::protocols::unregistered_agent_delay"));
}

// Only a registration known without waiting lets a request go on at once;
// otherwise the handler is awaited.
TEST(UnregisteredAgentDelay, OnlyAKnownRegistrationLetsARequestGoOnAtOnce) {
    class Known final : public UnregisteredAgentOperations {
    public:
        explicit Known(std::optional<bool> known) : known_(known) {}
        boost::asio::awaitable<bool> is_registered() override { co_return known_.value_or(false); }
        boost::asio::awaitable<void> delay() override { co_return; }
        bool is_within_delay_window() override { return true; }
        std::optional<bool> is_registered_now() override { return known_; }

    private:
        std::optional<bool> known_;
    };
    for (const auto known : {std::optional<bool>(), std::optional<bool>(false), std::optional<bool>(true)}) {
        UnregisteredAgentHandler handler(std::make_unique<Known>(known));
        EXPECT_EQ(handler.may_go_now(), known == true);
    }
}

// With the default options (no options stored): the first request of an
// unregistered agent waits 2000 ms and opens the process-wide window; a
// tenancy and token without a command channel still count as unregistered.
TEST(UnregisteredAgentDelay, ProductionHandlerDelaysAnUnregisteredAgent) {
    if (unregistered_delay_window_start().start()) GTEST_SKIP() << "this process has opened the window already";
    runtime::Runtime rt({.worker_threads = 2, .blocking_threads = 1});
    auto fill_all_but_the_channel = []() -> boost::asio::awaitable<void> {
        auto state = co_await controlplane::control_plane_state().lock();
        state->tenancy = std::make_shared<const controlplane::Tenancy>(controlplane::Tenancy{"acme", "korvel.test"});
        state->token = std::make_shared<const controlplane::StoredToken>();
    };
    runtime::block_on(rt, fill_all_but_the_channel());
    auto ops = new_unregistered_agent_operations();
    EXPECT_FALSE(runtime::block_on(rt, ops->is_registered()));
    EXPECT_FALSE(ops->is_registered_now()) << "not known without the lock";

    logging::CapturedLines log;
    auto handler = new_unregistered_agent_handler();
    EXPECT_FALSE(handler->may_go_now());
    const auto started = runtime::Clock::now();
    runtime::block_on(rt, handler->delay_if_unregistered());
    EXPECT_GE(runtime::Clock::now() - started, 2000ms);
    EXPECT_TRUE(log.has_message(
        "A request was received, but the Velder is currently unregistered. Waiting 2000 milliseconds before "
        "handling the request."));
    ASSERT_TRUE(unregistered_delay_window_start().start());
    EXPECT_GE(*unregistered_delay_window_start().start(), started);
}

}  // namespace
}  // namespace velder::proxy
