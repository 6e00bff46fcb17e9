// Sequences across operations and doubles.
#include <string>

#include <gtest/gtest.h>

#include "doubles.hpp"

namespace velder::testing::test {
namespace {

TEST(DoubleSequence, MembersAcrossDoublesRunInOrder) {
    MockWidget widget;
    MockGadget gadget;
    Sequence sequence;
    gadget.expect_open().times(1).in_sequence(sequence).returns();
    widget.expect_ping().times(2).in_sequence(sequence).returns();
    gadget.expect_close().times(1).in_sequence(sequence).returns();
    gadget.open();
    widget.ping();
    widget.ping();
    gadget.close();
    EXPECT_NO_THROW(widget.checkpoint());
    EXPECT_NO_THROW(gadget.checkpoint());
}

TEST(DoubleSequence, MemberCalledBeforeEarlierMembersAreSatisfiedAborts) {
    DropFailureCapture unsatisfied;
    MockWidget widget;
    MockGadget gadget;
    Sequence sequence;
    widget.expect_ping().times(2).in_sequence(sequence).returns();
    gadget.expect_open().times(2).in_sequence(sequence).returns();

    EXPECT_EQ(abort_text([&] { gadget.open(); }),
              "MockGadget::open(): Method sequence violation (expectation number 1, sequence position 0)");
    widget.ping();  // one of two: the sequence has not moved on
    EXPECT_EQ(abort_text([&] { gadget.open(); }),
              "MockGadget::open(): Method sequence violation (expectation number 1, sequence position 0)");
}

TEST(DoubleSequence, OnlyExactCountsJoin) {
    MockWidget widget;
    Sequence sequence;
    const std::string refusal = "Only Expectations with an exact call count have sequences";
    EXPECT_EQ(abort_text([&] { widget.expect_ping().in_sequence(sequence); }), refusal);
    EXPECT_EQ(abort_text([&] { widget.expect_ping().at_most(1).in_sequence(sequence); }), refusal);
    EXPECT_EQ(abort_text([&] { widget.expect_ping().times_between(0, 2).in_sequence(sequence); }), refusal);
    EXPECT_NO_THROW(widget.expect_ping().times_in(0, 1).in_sequence(sequence));
}

TEST(DoubleSequence, ZeroCountMemberNeverMovesTheSequenceOn) {
    DropFailureCapture unsatisfied;
    MockGadget gadget;
    Sequence sequence;
    gadget.expect_open().never().in_sequence(sequence).returns();
    gadget.expect_close().times(1).in_sequence(sequence).returns();
    EXPECT_EQ(abort_text([&] { gadget.close(); }),
              "MockGadget::close(): Method sequence violation (expectation number 1, sequence position 0)");
}

}  // namespace
}  // namespace velder::testing::test
