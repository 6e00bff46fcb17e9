// Call-count ranges: selection against the maximum, the over-call aborts and
// the drop-time verdicts.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "doubles.hpp"

namespace velder::testing::test {
namespace {

TEST(DoubleCallCount, CheckpointJudgesTheCountAgainstTheRange) {
    using Range = std::function<void(Expectation<void()>&)>;
    struct Case {
        Range range;
        int calls;
        std::optional<std::string> failure;
    };
    const std::string heading = "MockWidget::ping: Expectation(<anything>)";
    const Case cases[] = {
        {[](auto&) {}, 0, std::nullopt},
        {[](auto& e) { e.times(1); }, 0, heading + " called 0 time(s) which is fewer than expected 1"},
        {[](auto& e) { e.times(1); }, 1, std::nullopt},
        {[](auto& e) { e.once(); }, 1, std::nullopt},
        {[](auto& e) { e.never(); }, 0, std::nullopt},
        {[](auto& e) { e.at_least(2); }, 1, heading + " called 1 time(s) which is fewer than expected 2"},
        {[](auto& e) { e.at_least(2); }, 5, std::nullopt},
        {[](auto& e) { e.at_most(2); }, 2, std::nullopt},
        {[](auto& e) { e.times_between(1, 3); }, 0, heading + " called 0 time(s) which is fewer than expected 1"},
        {[](auto& e) { e.times_between(1, 3); }, 3, std::nullopt},
        {[](auto& e) { e.times_in(2, 4); }, 3, std::nullopt},
    };
    for (const auto& [range, calls, failure] : cases) {
        MockWidget widget;
        range(widget.expect_ping().returns());
        for (int i = 0; i < calls; ++i) widget.ping();
        if (failure) {
            EXPECT_EQ(abort_text([&] { widget.checkpoint(); }), *failure);
        } else {
            EXPECT_NO_THROW(widget.checkpoint());
        }
    }
}

TEST(DoubleCallCount, LoneExpectationIsSelectedPastItsMaximumAndCountsTheCall) {
    MockWidget widget;
    widget.expect_ping().times(1).returns();
    widget.ping();
    EXPECT_EQ(abort_text([&] { widget.ping(); }),
              "MockWidget::ping: Expectation(<anything>) called 2 times which is more than the expected 1");
    EXPECT_EQ(abort_text([&] { widget.checkpoint(); }),
              "MockWidget::ping: Expectation(<anything>) called 2 time(s) which is more than expected 1");

    widget.expect_ping().never().returns();
    EXPECT_EQ(abort_text([&] { widget.ping(); }),
              "MockWidget::ping: Expectation(<anything>) should not have been called");
    EXPECT_EQ(abort_text([&] { widget.checkpoint(); }),
              "MockWidget::ping: Expectation(<anything>) called 1 time(s) which is more than expected 0");
}

TEST(DoubleCallCount, InALongerListAnExpectationAtItsMaximumIsPassedOver) {
    MockWidget widget;
    widget.expect_add().with(eq(1), anything()).never().returns(0);
    widget.expect_add().with(eq(2), anything()).returns(2);
    EXPECT_EQ(abort_text([&] { widget.add(1, 0); }), "MockWidget::add(1, 0): No matching expectation found");
    EXPECT_EQ(widget.add(2, 0), 2);
    widget.checkpoint();

    // The older one is used until it reaches its maximum, then the newer.
    widget.expect_add().times(2).returns(1);
    widget.expect_add().returns(2);
    std::vector<int> results;
    for (int i = 0; i < 4; ++i) results.push_back(widget.add(0, 0));
    EXPECT_EQ(results, (std::vector<int>{1, 1, 2, 2}));
    widget.checkpoint();

    // With default ranges the newer one is never reached.
    widget.expect_add().returns(1);
    widget.expect_add().returns(2);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(widget.add(0, 0), 1);
}

TEST(DoubleCallCount, BackwardsRangesAreRefused) {
    MockWidget widget;
    auto& expectation = widget.expect_ping();
    EXPECT_EQ(abort_text([&] { expectation.times_in(3, 3); }), "Backwards range");
    EXPECT_EQ(abort_text([&] { expectation.times_between(3, 2); }), "Backwards range");
    EXPECT_NO_THROW(expectation.times_in(0, 1));
    EXPECT_NO_THROW(expectation.times_between(0, 0));
}

TEST(DoubleCallCount, ConcurrentCallsAreEachCountedOnce) {
    MockWidget widget;
    widget.expect_add().times(4 * 500).will([](int a, int b) { return a + b; });
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&widget] {
            for (int i = 0; i < 500; ++i) widget.add(i, 1);
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_NO_THROW(widget.checkpoint());
}

}  // namespace
}  // namespace velder::testing::test
