// Result functions: kinds, move-only and reference arguments, and the aborts
// when none or a used one is reached.
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "doubles.hpp"

namespace velder::testing::test {
namespace {

TEST(DoubleResult, RepeatableFunctionGetsTheArguments) {
    MockWidget widget;
    widget.expect_add().will([](int a, int b) { return a * 10 + b; });
    EXPECT_EQ(widget.add(1, 2), 12);
    EXPECT_EQ(widget.add(3, 4), 34);

    widget.expect_greet().returns(std::string("hi"));
    EXPECT_EQ(widget.greet("a"), "hi");
    EXPECT_EQ(widget.greet("b"), "hi");

    int calls = 0;
    widget.expect_ping().will([&calls] { ++calls; });  // arguments may be ignored
    widget.ping();
    widget.ping();
    EXPECT_EQ(calls, 2);
}

TEST(DoubleResult, MoveOnlyArgumentsAndResultsAreHandedOver) {
    MockWidget widget;
    widget.expect_consume()
        .when([](const std::unique_ptr<int>& value) { return *value == 7; })
        .will([](std::unique_ptr<int> value) { return std::to_string(*value); });
    EXPECT_EQ(widget.consume(std::make_unique<int>(7)), "7");
    EXPECT_EQ(abort_text([&] { widget.consume(std::make_unique<int>(8)); }),
              "MockWidget::consume(8): No matching expectation found");

    widget.expect_make().returns_once(std::make_unique<int>(5));
    EXPECT_EQ(*widget.make(), 5);
}

TEST(DoubleResult, ReferenceArgumentCanBeChangedForTheCaller) {
    MockWidget widget;
    widget.expect_fill().will([](std::vector<int>& out) { out.push_back(42); });
    std::vector<int> out{1};
    widget.fill(out);
    EXPECT_EQ(out, (std::vector<int>{1, 42}));
    EXPECT_EQ(widget.mock_fill.call_text(out), "MockWidget::fill([1, 42])");
}

TEST(DoubleResult, MissingFunctionAbortsAndLeavesTheExpectationUnusable) {
    MockWidget widget;
    widget.expect_ping().times(2);  // no result function: no value to answer with
    EXPECT_EQ(abort_text([&] { widget.ping(); }),
              "MockWidget::ping: Expectation(<anything>) has no result function, so no default result is available");
    EXPECT_EQ(abort_text([&] { widget.ping(); }),
              "MockWidget::ping: Expectation(<anything>) cannot answer: an earlier abort left its result function "
              "unusable");
    EXPECT_NO_THROW(widget.checkpoint());  // both calls were counted
}

TEST(DoubleResult, OnceOnlyFunctionAnswersOneCall) {
    MockWidget widget;
    widget.expect_add().at_least(3).will_once([](int a, int b) { return a + b; });
    EXPECT_EQ(widget.add(1, 2), 3);
    EXPECT_EQ(abort_text([&] { widget.add(1, 2); }),
              "MockWidget::add: Expectation(<anything>) called twice, but it returns by move");
    EXPECT_EQ(abort_text([&] { widget.checkpoint(); }),
              "MockWidget::add: Expectation(<anything>) called 2 time(s) which is fewer than expected 3");
}

TEST(DoubleResult, AbortInsideTheFunctionLeavesItUnusable) {
    MockWidget widget;
    widget.expect_add().will([](int a, int) -> int {
        if (a < 0) abort_mock("negative");
        return a;
    });
    EXPECT_EQ(abort_text([&] { widget.add(-1, 0); }), "negative");
    EXPECT_EQ(abort_text([&] { widget.add(1, 0); }),
              "MockWidget::add: Expectation(<anything>) cannot answer: an earlier abort left its result function "
              "unusable");
}

TEST(DoubleResult, SingleThreadFunctionRefusesOtherThreads) {
    MockWidget widget;
    widget.expect_add().will_on_this_thread([](int, int) { return 1; });
    widget.expect_greet().will_once_on_this_thread([](const std::string& name) { return name; });
    EXPECT_EQ(widget.add(0, 0), 1);
    std::string add_text;
    std::string greet_text;
    std::thread([&] {
        add_text = abort_text([&] { widget.add(0, 0); });
        greet_text = abort_text([&] { widget.greet("x"); });
    }).join();
    EXPECT_EQ(add_text,
              "MockWidget::add: Expectation(<anything>): thread-bound value (its result function) reached from "
              "another thread");
    EXPECT_EQ(greet_text,
              "MockWidget::greet: Expectation(<anything>): thread-bound value (its result function) reached from "
              "another thread");
}

}  // namespace
}  // namespace velder::testing::test
