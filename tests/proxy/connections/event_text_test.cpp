#include "proxy/connections/event_text.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace velder::proxy {
namespace {

std::string text_of(std::size_t size, char c) { return std::string(size, c); }

// The holder's buffer outlives reset() and the holder itself (the thread's
// spare): whatever it held before must never show through a later text,
// shorter or longer, nor through another holder that takes the spare.
TEST(EventText, ReusedBuffersNeverShowAnEarlierText) {
    EventText e;
    EXPECT_FALSE(e.has_value());
    EXPECT_FALSE(e);
    const std::string long_text = text_of(1500, 'a');
    const std::string shorter = text_of(700, 'b');
    const std::string longer = text_of(4000, 'c');
    for (const std::string* t : {&long_text, &shorter, &longer, &long_text}) {
        e.assign(*t);
        ASSERT_TRUE(e);
        EXPECT_EQ(*e, *t);
        e.reset();
        EXPECT_FALSE(e.has_value());
        EXPECT_TRUE(e->empty());
    }
    e = "{}";
    EXPECT_EQ(*e, "{}");
    e = std::string_view();
    EXPECT_TRUE(e.has_value()) << "an empty text is a text";
    EXPECT_EQ(*e, "");

    {
        EventText gone;
        gone.assign(text_of(3000, 'x'));
    }  // its buffer is the thread's spare now
    EventText taker;
    taker.assign(shorter);
    EXPECT_EQ(*taker, shorter);
    EventText small;
    small.assign("{}");
    EXPECT_EQ(*small, "{}");

    // More holders at once than the thread keeps buffers for, in rounds of
    // other sizes.
    for (std::size_t round = 0; round < 3; ++round) {
        std::vector<EventText> many(40);
        for (std::size_t i = 0; i < many.size(); ++i)
            many[i].assign(text_of(100 + (i * 397 + round * 911) % 3000, 'a' + i % 26));
        for (std::size_t i = 0; i < many.size(); ++i)
            ASSERT_EQ(*many[i], text_of(100 + (i * 397 + round * 911) % 3000, 'a' + i % 26)) << round << " " << i;
    }
}

TEST(EventText, CopiesAndMovesKeepTheirOwnTexts) {
    EventText a;
    a.assign(text_of(1200, 'a'));
    EventText b(a);
    EXPECT_EQ(*b, *a);
    EventText c(std::move(a));
    EXPECT_EQ(*c, text_of(1200, 'a'));
    EXPECT_FALSE(a.has_value());
    EXPECT_TRUE(a->empty());

    EventText d;
    d.assign(text_of(900, 'd'));
    d = c;
    EXPECT_EQ(*d, *c);
    EventText none;
    d = none;
    EXPECT_FALSE(d);
    EXPECT_TRUE(d->empty());
    d.assign("x");
    EventText e;
    e.assign(text_of(2000, 'e'));
    e = std::move(d);
    EXPECT_EQ(*e, "x");
    EXPECT_FALSE(d);
    EXPECT_TRUE(d->empty());
    a.assign("later");
    EXPECT_EQ(*a, "later");
}

// A holder may end on another thread than the one that filled it (a
// coroutine moves between workers), and at a thread's exit after the
// thread's spare has gone.
TEST(EventText, HoldersEndOnOtherThreadsAndAtThreadExit) {
    EventText moved;
    std::thread([&] {
        EventText local;
        local.assign(text_of(2000, 'm'));
        moved = std::move(local);
    }).join();
    EXPECT_EQ(*moved, text_of(2000, 'm'));
    std::thread([&] {
        thread_local EventText at_exit;  // destroyed with the thread's other locals
        at_exit.assign(text_of(1000, 't'));
        EventText other(std::move(moved));
        EXPECT_EQ(*other, text_of(2000, 'm'));
    }).join();
}

// Kept in place up to its room, on the heap beyond: every text reads back
// as given.
TEST(TimestampText, ReadsBackAnyTextAndTheCurrentTime) {
    TimestampText t;
    EXPECT_TRUE(t.empty());
    for (const std::string& text : {std::string("2000-01-01T00:00:00.000Z"), std::string(40, '9'), std::string(41, '8'),
                                    std::string("x"), std::string(300, '7'), std::string()}) {
        t = text;
        EXPECT_EQ(t.view(), text);
        EXPECT_EQ(t.size(), text.size());
        TimestampText copy = t;
        EXPECT_EQ(copy.str(), text);
    }
    t.assign_now();
    EXPECT_EQ(t.size(), 24u);
    EXPECT_TRUE(t.ends_with("Z"));
    EXPECT_EQ(t.view().substr(0, 2), "20");
}

}  // namespace
}  // namespace velder::proxy
