// The four matcher kinds and their texts.
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "doubles.hpp"

namespace velder::testing::test {
namespace {

TEST(DoubleMatcher, HeadingShowsTheMatcherTextOfEachKind) {
    const std::pair<std::function<void(Expectation<int(int, int)>&)>, std::string> cases[] = {
        {[](auto&) {}, "MockWidget::add: Expectation(<anything>)"},
        {[](auto& e) { e.when([](int, int) { return true; }).any_args(); }, "MockWidget::add: Expectation(<anything>)"},
        {[](auto& e) { e.when([](int a, int b) { return a < b; }); }, "MockWidget::add: Expectation(<function>)"},
        {[](auto& e) { e.when_on_this_thread([](int, int) { return true; }); },
         "MockWidget::add: Expectation(<single threaded function>)"},
        {[](auto& e) { e.with(eq(1), gt(5)); }, "MockWidget::add: Expectation(== 1, > 5)"},
        {[](auto& e) { e.with(1, [](int b) { return b != 0; }); }, "MockWidget::add: Expectation(== 1, <function>)"},
        {[](auto& e) { e.with(anything(), pred("even", [](int b) { return b % 2 == 0; })); },
         "MockWidget::add: Expectation(anything, even)"},
    };
    for (const auto& [configure, heading] : cases) {
        DropFailureCapture over_called;
        MockWidget widget;
        auto& expectation = widget.expect_add().never();
        configure(expectation);
        EXPECT_EQ(expectation.heading(), heading);
        EXPECT_EQ(abort_text([&] { widget.add(1, 6); }), heading + " should not have been called");
    }
}

TEST(DoubleMatcher, ArgumentPredicatesOfAnOperationWithoutArgumentsHaveAnEmptyText) {
    DropFailureCapture over_called;
    MockWidget widget;
    widget.expect_ping().with().never();
    EXPECT_EQ(abort_text([&] { widget.ping(); }), "MockWidget::ping: Expectation() should not have been called");
}

TEST(DoubleMatcher, FunctionAndArgumentPredicatesSelectByArguments) {
    MockWidget widget;
    widget.expect_add().when([](int a, int b) { return a + b == 3; }).returns(30);
    widget.expect_add().with(eq(10), ge(0u)).returns(100);  // unsigned bound, signed argument
    widget.expect_add().with(lt(0), le(-1)).returns(-1);
    EXPECT_EQ(widget.add(1, 2), 30);
    EXPECT_EQ(widget.add(10, 5), 100);
    EXPECT_EQ(widget.add(-5, -1), -1);
    EXPECT_EQ(abort_text([&] { widget.add(10, -1); }), "MockWidget::add(10, -1): No matching expectation found");

    widget.expect_greet().with(contains("ob")).returns(std::string("hi bob"));
    widget.expect_greet().with(ne(std::string("bob"))).returns(std::string("hello"));
    EXPECT_EQ(widget.greet("bob"), "hi bob");
    EXPECT_EQ(widget.greet("al"), "hello");
}

TEST(DoubleMatcher, EveryArgumentPredicateRunsEvenAfterARefusal) {
    MockWidget widget;
    int first = 0;
    int second = 0;
    widget.expect_add().with(pred([&](int) { return ++first, false; }), pred([&](int) { return ++second, true; }));
    EXPECT_EQ(abort_text([&] { widget.add(1, 2); }), "MockWidget::add(1, 2): No matching expectation found");
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 1);
    widget.checkpoint();
}

TEST(DoubleMatcher, SingleThreadFunctionRefusesOtherThreads) {
    MockWidget widget;
    widget.expect_add().when_on_this_thread([](int, int) { return true; }).returns(1);
    EXPECT_EQ(widget.add(0, 0), 1);
    std::string text;
    std::thread([&] { text = abort_text([&] { widget.add(0, 0); }); }).join();
    EXPECT_EQ(text,
              "MockWidget::add: Expectation(<single threaded function>): "
              "thread-bound value (its matcher) reached from another thread");
}

}  // namespace
}  // namespace velder::testing::test
