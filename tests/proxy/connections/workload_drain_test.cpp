// The drain a stop drives: who hears of which phase, and the wait for the
// members to go.
#include "proxy/connections/workload_drain.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "runtime/runtime.hpp"
#include "runtime/task.hpp"

namespace velder::proxy {
namespace {

using namespace std::chrono_literals;

TEST(WorkloadDrain, MembersHearOfEachLaterPhaseOnceAndLateComersSeeWhereItIs) {
    auto drain = std::make_shared<WorkloadDrain>();
    std::vector<DrainPhase> early_heard, late_heard, gone_heard;
    auto early = drain->join([&](DrainPhase p) { early_heard.push_back(p); });
    EXPECT_EQ(early.phase, DrainPhase::serving);
    {
        auto gone = drain->join([&](DrainPhase p) { gone_heard.push_back(p); });
    }
    EXPECT_EQ(drain->members(), 1u);

    drain->stop();
    drain->stop();
    auto late = drain->join([&](DrainPhase p) { late_heard.push_back(p); });
    EXPECT_EQ(late.phase, DrainPhase::stopping);
    EXPECT_TRUE(drain->stopping());
    drain->end();
    drain->stop();  // never back to an earlier phase
    EXPECT_EQ(drain->phase(), DrainPhase::ended);
    EXPECT_EQ(drain->join(nullptr).phase, DrainPhase::ended);

    EXPECT_EQ(early_heard, (std::vector<DrainPhase>{DrainPhase::stopping, DrainPhase::ended}));
    EXPECT_EQ(late_heard, (std::vector<DrainPhase>{DrainPhase::ended}));
    EXPECT_TRUE(gone_heard.empty()) << "a member that left hears nothing";
}

TEST(WorkloadDrain, WaitsUntilTheLastMemberLeavesOrTheDeadline) {
    runtime::Runtime rt{{.worker_threads = 2, .blocking_threads = 1}};
    auto drain = std::make_shared<WorkloadDrain>();
    EXPECT_TRUE(runtime::block_on(rt, drain->wait_until_empty(runtime::Clock::now()))) << "nobody: at once";

    std::optional<WorkloadDrain::Joined> a(drain->join(nullptr));
    std::optional<WorkloadDrain::Joined> b(drain->join(nullptr));
    EXPECT_FALSE(runtime::block_on(rt, drain->wait_until_empty(runtime::Clock::now() + 50ms)));

    auto waiting = rt.spawn(drain->wait_until_empty(runtime::Clock::now() + 30s));
    a.reset();
    b.reset();
    const auto started = runtime::Clock::now();
    auto emptied = runtime::block_on(rt, waiting.join());
    ASSERT_TRUE(emptied.has_value());
    EXPECT_TRUE(*emptied);
    EXPECT_LT(runtime::Clock::now() - started, 20s) << "woken by the last member, not by the deadline";

    // An empty drain without a drain object: nothing to join.
    EXPECT_EQ(join_drain(nullptr, nullptr).phase, DrainPhase::serving);
}

}  // namespace
}  // namespace velder::proxy
