// Operations with a pending result: nothing happens before the first resume.
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "doubles.hpp"
#include "testing/block_on.hpp"

namespace velder::testing::test {
namespace {

using Fetched = std::pair<int, std::string>;

TEST(DoubleAsyncOperation, IsMatchedAtItsFirstResumeNotAtTheCall) {
    MockWidget widget;
    auto pending = widget.fetch("k");  // no expectation yet, and no abort
    widget.expect_fetch().with(eq("k")).times(1).will([](std::string key) { return Fetched{1, key}; });
    EXPECT_EQ(block_on(std::move(pending)), (Fetched{1, "k"}));

    auto unmatched = widget.fetch("other");
    EXPECT_EQ(abort_text([&] { block_on(std::move(unmatched)); }),
              R"(MockWidget::fetch("other"): No matching expectation found)");
}

TEST(DoubleAsyncOperation, DroppedPendingResultLeavesNoTrace) {
    MockWidget widget;
    widget.expect_fetch().times(1).will([](std::string key) { return Fetched{0, key}; });
    { auto dropped = widget.fetch("dropped"); }
    EXPECT_EQ(block_on(widget.fetch("kept")).second, "kept");
    EXPECT_NO_THROW(widget.checkpoint());  // exactly one call counted
}

TEST(DoubleAsyncOperation, CallsAreCountedInResumeOrder) {
    MockWidget widget;
    std::vector<std::string> seen;
    widget.expect_fetch().times(1).will([&seen](std::string key) {
        seen.push_back(key);
        return Fetched{1, key};
    });
    widget.expect_fetch().will([&seen](std::string key) {
        seen.push_back(key);
        return Fetched{2, key};
    });
    auto first = widget.fetch("a");
    auto second = widget.fetch("b");
    auto results = block_on([](auto first, auto second) -> boost::asio::awaitable<std::vector<Fetched>> {
        std::vector<Fetched> out;
        out.push_back(co_await std::move(second));
        out.push_back(co_await std::move(first));
        co_return out;
    }(std::move(first), std::move(second)));
    EXPECT_EQ(seen, (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(results, (std::vector<Fetched>{{1, "b"}, {2, "a"}}));
}

TEST(DoubleAsyncOperation, AbortEndsTheAwaitingTaskOnly) {
    MockWidget widget;
    widget.expect_notify().times(1).returns();
    boost::asio::io_context io;
    std::vector<std::string> outcomes;
    auto task = [&widget]() -> boost::asio::awaitable<void> { co_await widget.notify(); };
    auto record = [&outcomes](std::exception_ptr error) {
        if (!error) {
            outcomes.push_back("completed");
            return;
        }
        try {
            std::rethrow_exception(error);
        } catch (const MockAbort& abort) {
            outcomes.push_back(abort.what());
        }
    };
    boost::asio::co_spawn(io, task(), record);
    boost::asio::co_spawn(io, task(), record);
    io.run();
    EXPECT_EQ(outcomes, (std::vector<std::string>{
                            "completed",
                            "MockWidget::notify: Expectation(<anything>) called 2 times which is more than the "
                            "expected 1"}));
    EXPECT_EQ(abort_text([&] { widget.checkpoint(); }),
              "MockWidget::notify: Expectation(<anything>) called 2 time(s) which is more than expected 1");
}

}  // namespace
}  // namespace velder::testing::test
