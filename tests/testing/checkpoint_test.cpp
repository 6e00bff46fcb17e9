// `checkpoint` and the drop-time check made when a double is destroyed.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "doubles.hpp"

namespace velder::testing::test {
namespace {

const std::string kAddShort = "MockWidget::add: Expectation(<anything>) called 0 time(s) which is fewer than expected 1";
const std::string kPingShort =
    "MockWidget::ping: Expectation(<anything>) called 0 time(s) which is fewer than expected 1";

TEST(DoubleCheckpoint, EmptiesTheListsSoLaterCallsFindNothing) {
    MockWidget widget;
    EXPECT_NO_THROW(widget.checkpoint());
    widget.expect_ping().returns();
    widget.ping();
    EXPECT_NO_THROW(widget.checkpoint());
    EXPECT_EQ(abort_text([&] { widget.ping(); }), "MockWidget::ping(): No matching expectation found");
}

TEST(DoubleCheckpoint, StopsAtTheFirstFailureInSlotOrder) {
    DropFailureCapture capture;
    {
        MockWidget widget;
        widget.expect_ping().times(1).returns();  // a later slot than add
        widget.expect_add().times(1).returns(0);
        widget.expect_add().times(1).returns(0);
        EXPECT_EQ(abort_text([&] { widget.checkpoint(); }), kAddShort);
        // The rest of the add list went unchecked; the ping list is untouched.
        EXPECT_EQ(abort_text([&] { widget.checkpoint(); }), kPingShort);
        widget.expect_ping().times(1).returns();
    }
    EXPECT_EQ(capture.messages(), std::vector<std::string>{kPingShort});
}

TEST(DoubleDropCheck, ReportsTheFirstFailureWhenTheDoubleIsDestroyed) {
    DropFailureCapture capture;
    {
        MockWidget widget;
        widget.expect_ping().times(1).returns();
        widget.expect_add().times(1).returns(0);
    }
    EXPECT_EQ(capture.messages(), std::vector<std::string>{kAddShort});

    // Through the interface's destructor, as handles release doubles.
    {
        std::shared_ptr<Widget> handle = std::make_shared<MockWidget>();
        static_cast<MockWidget&>(*handle).expect_ping().times(1).returns();
    }
    EXPECT_EQ(capture.messages(), (std::vector<std::string>{kAddShort, kPingShort}));
}

TEST(DoubleDropCheck, SkipsEverythingWhileUnwinding) {
    DropFailureCapture capture;
    try {
        MockWidget widget;
        widget.expect_ping().times(1).returns();
        widget.ping();
        widget.ping();  // over-call abort: the double is dropped while unwinding
    } catch (const MockAbort&) {
    }
    EXPECT_TRUE(capture.messages().empty());
}

TEST(DoubleDropCheck, FailsTheRunningTestWithoutACapture) {
    EXPECT_NONFATAL_FAILURE(
        {
            MockWidget widget;
            widget.expect_ping().times(1).returns();
        },
        "MockWidget::ping: Expectation(<anything>) called 0 time(s) which is fewer than expected 1");
}

}  // namespace
}  // namespace velder::testing::test
