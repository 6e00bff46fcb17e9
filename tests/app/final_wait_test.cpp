// Which branch of the final wait ends the agent, and which only switches
// itself off.
#include "app/final_wait.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <thread>
#include <memory>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "app_test_support.hpp"
#include "runtime/notify.hpp"
#include "runtime/runtime.hpp"

namespace velder::app::test {
namespace {

namespace asio = boost::asio;
using runtime::Notify;

enum class Branch {
    ShutdownHandler,
    TokenRefresh,
    Listener,
    EventReporting,
    RootStore,
    Registration,
    Steering,
    MetricsServer,
    MetricsCollector,
    ServiceServer,
};
enum class End { Normal, Error, Panic, Cancel };

// `cancelled` is set only by a cancellation that reaches the wait; one that
// comes before the task's first step ends it without a trace, so a test that
// looks for the flag waits for `started` first.
asio::awaitable<void> gated_task(std::shared_ptr<Notify> go, End how, std::shared_ptr<std::atomic<bool>> cancelled,
                                 std::shared_ptr<std::atomic<bool>> started = nullptr) {
    if (started) *started = true;
    try {
        co_await go->notified();
    } catch (...) {
        *cancelled = true;
        throw;
    }
    if (how == End::Panic) throw std::runtime_error("boom");
}

asio::awaitable<AgentResult> gated_result(std::shared_ptr<Notify> go, End how, std::string error,
                                          std::shared_ptr<std::atomic<bool>> cancelled) {
    try {
        co_await go->notified();
    } catch (...) {
        *cancelled = true;
        throw;
    }
    if (how == End::Panic) throw std::runtime_error("boom");
    if (how == End::Error) co_return agent_error(std::move(error));
    co_return AgentResult{};
}

// Every branch waits for its own gate; `how` says how the one under test ends.
// The shutdown handler, when not under test, ends with "shutdown marker".
struct Wait {
    explicit Wait(Branch tested, End how) : rt({.worker_threads = 4, .blocking_threads = 1}) {
        for (auto& g : gates) g = std::make_shared<Notify>();
        for (auto& c : cancelled) c = std::make_shared<std::atomic<bool>>(false);
        auto ex = rt.executor();
        auto how_of = [&](Branch b) { return b == tested ? how : End::Error; };
        auto gate = [&](Branch b) { return gates[static_cast<int>(b)]; };
        auto flag = [&](Branch b) { return cancelled[static_cast<int>(b)]; };

        branches.shutdown_handler = runtime::spawn(
            ex, gated_result(gate(Branch::ShutdownHandler), how_of(Branch::ShutdownHandler),
                             tested == Branch::ShutdownHandler ? "shutdown failed" : "shutdown marker",
                             flag(Branch::ShutdownHandler)));
        token_refresh = runtime::spawn(ex, gated_task(gate(Branch::TokenRefresh), how_of(Branch::TokenRefresh),
                                                      flag(Branch::TokenRefresh)));
        branches.token_refresh = token_refresh;
        branches.listeners.spawn(
            ex, gated_task(gate(Branch::Listener), how_of(Branch::Listener), flag(Branch::Listener), listener_started));
        event_reporting = runtime::spawn(
            ex, gated_task(gate(Branch::EventReporting), how_of(Branch::EventReporting), flag(Branch::EventReporting)));
        branches.event_reporting = event_reporting;
        branches.root_store_refresh = runtime::spawn(
            ex, gated_task(gate(Branch::RootStore), how_of(Branch::RootStore), flag(Branch::RootStore)));
        branches.registration = runtime::spawn(
            ex, gated_task(gate(Branch::Registration), how_of(Branch::Registration), flag(Branch::Registration)));
        branches.steering = gated_result(gate(Branch::Steering), how_of(Branch::Steering), "op failed", flag(Branch::Steering));
        branches.metrics_server =
            gated_result(gate(Branch::MetricsServer), how_of(Branch::MetricsServer), "op failed", flag(Branch::MetricsServer));
        branches.metrics_collector = gated_result(gate(Branch::MetricsCollector), how_of(Branch::MetricsCollector),
                                                  "op failed", flag(Branch::MetricsCollector));
        branches.service_server =
            gated_result(gate(Branch::ServiceServer), how_of(Branch::ServiceServer), "op failed", flag(Branch::ServiceServer));
    }

    void start() {
        handle = rt.spawn(final_wait(std::move(branches), [this](std::size_t) {
            ++wakes;
            return std::size_t{0};
        }));
    }

    void end(Branch b, End how) {
        if (how != End::Cancel) {
            gates[static_cast<int>(b)]->notify_one();
        } else if (b == Branch::TokenRefresh) {
            token_refresh.abort();
        } else {
            event_reporting.abort();
        }
    }

    AgentResult result() {
        auto r = runtime::block_on(rt, handle.join());
        EXPECT_TRUE(r.has_value()) << r.error().to_string();
        return r ? *r : agent_error("wait task failed");
    }

    bool cancelled_flag(Branch b) const { return *cancelled[static_cast<int>(b)]; }

    runtime::Runtime rt;
    std::array<std::shared_ptr<Notify>, 10> gates;
    std::array<std::shared_ptr<std::atomic<bool>>, 10> cancelled;
    FinalWaitBranches branches;
    runtime::TaskHandle<void> token_refresh;
    runtime::TaskHandle<void> event_reporting;
    runtime::TaskHandle<AgentResult> handle;
    std::atomic<int> wakes{0};
    std::shared_ptr<std::atomic<bool>> listener_started = std::make_shared<std::atomic<bool>>(false);
};

struct Case {
    const char* name;
    Branch branch;
    End how;
    bool ends;
    std::string expected;  // empty: success; otherwise a part of the error text
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class FinalWaitOutcome : public ::testing::TestWithParam<Case> {};

TEST_P(FinalWaitOutcome, EndsTheAgentOrSwitchesTheBranchOff) {
    const Case& c = GetParam();
    Wait wait(c.branch, c.how);
    wait.start();
    wait.end(c.branch, c.how);
    if (!c.ends) {
        // The branch's outcome has been seen at a wake-up; only then the
        // shutdown handler ends, with its marker.
        ASSERT_TRUE(eventually([&] { return wait.wakes.load() >= 1; }));
        wait.end(Branch::ShutdownHandler, End::Error);
        AgentResult r = wait.result();
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().text, "shutdown marker");
        return;
    }
    AgentResult r = wait.result();
    if (c.expected.empty()) {
        EXPECT_TRUE(r.has_value()) << r.error().text;
    } else {
        ASSERT_FALSE(r.has_value());
        EXPECT_NE(r.error().text.find(c.expected), std::string::npos) << r.error().text;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Branches, FinalWaitOutcome,
    ::testing::Values(
        Case{"ShutdownHandlerSuccess", Branch::ShutdownHandler, End::Normal, true, ""},
        Case{"ShutdownHandlerError", Branch::ShutdownHandler, End::Error, true, "shutdown failed"},
        Case{"ShutdownHandlerPanic", Branch::ShutdownHandler, End::Panic, true, "panicked with message \"boom\""},
        Case{"TokenRefreshEnds", Branch::TokenRefresh, End::Normal, false, ""},
        Case{"TokenRefreshPanics", Branch::TokenRefresh, End::Panic, true, "panicked with message \"boom\""},
        Case{"TokenRefreshCancelled", Branch::TokenRefresh, End::Cancel, true, "was cancelled"},
        Case{"ListenerEnds", Branch::Listener, End::Normal, false, ""},
        Case{"ListenerPanics", Branch::Listener, End::Panic, true, "panicked with message \"boom\""},
        Case{"EventReportingEnds", Branch::EventReporting, End::Normal, false, ""},
        Case{"EventReportingPanics", Branch::EventReporting, End::Panic, true, "panicked with message \"boom\""},
        Case{"EventReportingCancelled", Branch::EventReporting, End::Cancel, true, "was cancelled"},
        Case{"RootStoreEnds", Branch::RootStore, End::Normal, false, ""},
        Case{"RootStorePanics", Branch::RootStore, End::Panic, true, "panicked"},
        Case{"RegistrationEnds", Branch::Registration, End::Normal, false, ""},
        Case{"RegistrationPanics", Branch::Registration, End::Panic, true, "panicked"},
        Case{"SteeringError", Branch::Steering, End::Error, true, "op failed"},
        Case{"MetricsServerSuccess", Branch::MetricsServer, End::Normal, false, ""},
        Case{"MetricsServerError", Branch::MetricsServer, End::Error, true, "op failed"},
        Case{"MetricsCollectorSuccess", Branch::MetricsCollector, End::Normal, false, ""},
        Case{"MetricsCollectorError", Branch::MetricsCollector, End::Error, true, "op failed"},
        Case{"ServiceServerSuccess", Branch::ServiceServer, End::Normal, true, ""},
        Case{"ServiceServerError", Branch::ServiceServer, End::Error, true, "op failed"},
        Case{"ServiceServerThrows", Branch::ServiceServer, End::Panic, true,
             "service server panicked with message \"boom\""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FinalWait, ListenerBranchIsOffOnceOneListenerEndedNormally) {
    Wait wait(Branch::Listener, End::Normal);
    auto second = std::make_shared<Notify>();
    auto second_failed = std::make_shared<std::atomic<bool>>(false);
    wait.branches.listeners.spawn(wait.rt.executor(),
                                  [](std::shared_ptr<Notify> go, std::shared_ptr<std::atomic<bool>> failed)
                                      -> asio::awaitable<void> {
                                      co_await go->notified();
                                      *failed = true;
                                      throw std::runtime_error("second listener");
                                  }(second, second_failed));
    wait.start();
    wait.end(Branch::Listener, End::Normal);
    ASSERT_TRUE(eventually([&] { return wait.wakes.load() >= 1; }));
    second->notify_one();
    ASSERT_TRUE(eventually([&] { return second_failed->load(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(wait.wakes.load(), 1) << "a later listener failure must not be observed";
    wait.end(Branch::ShutdownHandler, End::Error);
    AgentResult r = wait.result();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, "shutdown marker");
}

TEST(FinalWait, EmptyListenerSetSwitchesItsBranchOff) {
    Wait wait(Branch::MetricsServer, End::Normal);
    wait.branches.listeners = runtime::TaskSet<void>{};
    wait.start();
    ASSERT_TRUE(eventually([&] { return wait.wakes.load() >= 1; }));
    wait.end(Branch::ShutdownHandler, End::Error);
    AgentResult r = wait.result();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, "shutdown marker");
}

// When the wait ends, listener tasks are cancelled and the operations stop;
// the spawned tasks are only no longer watched.
TEST(FinalWait, EndingCancelsListenersAndOperationsButNotTasks) {
    Wait wait(Branch::ServiceServer, End::Normal);
    ASSERT_TRUE(eventually([&] { return wait.listener_started->load(); }));
    wait.start();
    wait.end(Branch::ServiceServer, End::Normal);
    EXPECT_TRUE(wait.result().has_value());
    EXPECT_TRUE(eventually([&] { return wait.cancelled_flag(Branch::Listener); }));
    EXPECT_TRUE(wait.cancelled_flag(Branch::Steering));
    EXPECT_TRUE(wait.cancelled_flag(Branch::MetricsServer));
    EXPECT_TRUE(wait.cancelled_flag(Branch::MetricsCollector));
    EXPECT_FALSE(wait.token_refresh.is_finished());
    EXPECT_FALSE(wait.event_reporting.is_finished());
    EXPECT_FALSE(wait.cancelled_flag(Branch::TokenRefresh));
}

}  // namespace
}  // namespace velder::app::test
