#include <gtest/gtest.h>

#include <vector>

#include "types/backoff.hpp"

namespace velder::types {
namespace {

TEST(Backoff, DoublesUpToTheMaximumAndStays) {
    auto b = Backoff::start(Delay::from_secs(1), Delay::from_secs(30), 2);
    std::vector<std::uint64_t> seen;
    for (int i = 0; i < 6; ++i) {
        next_backoff_delay(b);
        EXPECT_EQ(b.current.nanos, 0u);
        seen.push_back(b.current.secs);
    }
    EXPECT_EQ(seen, (std::vector<std::uint64_t>{2, 4, 8, 16, 30, 30}));
    EXPECT_EQ(b.initial, Delay::from_secs(1));
    EXPECT_EQ(b.maximum, Delay::from_secs(30));
    b.reset();
    EXPECT_EQ(b.current, Delay::from_secs(1));
}

TEST(Backoff, StepTable) {
    const Delay big = Delay::max();
    struct Case {
        Delay current, maximum;
        std::uint32_t factor;
        Delay expected;
    };
    const Case cases[] = {
        // Nanosecond carry reaches the seconds: 1.5 s * 3 = 4.5 s.
        {{1, 500'000'000}, big, 3, {4, 500'000'000}},
        // 0.999999999 s * 4 = 3.999999996 s.
        {{0, 999'999'999}, big, 4, {3, 999'999'996}},
        {{7, 250'000'000}, big, 0, {0, 0}},
        {{7, 250'000'000}, big, 1, {7, 250'000'000}},
        // Factor 1 still cuts a current above the maximum.
        {{40, 0}, {30, 0}, 1, {30, 0}},
        // Maximum compared seconds first, then nanoseconds.
        {{1, 0}, {2, 100}, 2, {2, 0}},
        {{1, 100}, {2, 150}, 2, {2, 150}},
        // Overflow of the seconds product saturates, then meets the maximum.
        {{UINT64_MAX / 2 + 1, 0}, big, 2, big},
        {{UINT64_MAX / 2 + 1, 0}, {30, 0}, 2, {30, 0}},
        // Overflow only through the nanosecond carry (UINT64_MAX = 3 * 6148914691236517205).
        {{6148914691236517205u, 400'000'000}, big, 3, big},
        // The carry lands exactly on the largest seconds value: no overflow.
        {{UINT64_MAX / 2, 600'000'000}, big, 2, {UINT64_MAX, 200'000'000}},
        // No overflow just below it.
        {{UINT64_MAX / 2, 400'000'000}, big, 2, {UINT64_MAX - 1, 800'000'000}},
        {{1, 1}, big, UINT32_MAX, {4'294'967'299, 294'967'295}},
    };
    for (const auto& c : cases) {
        Backoff b{c.current, c.current, c.maximum, c.factor};
        next_backoff_delay(b);
        EXPECT_EQ(b.current, c.expected) << c.current.secs << "s " << c.current.nanos << "ns x" << c.factor
                                         << " -> " << b.current.secs << "s " << b.current.nanos << "ns";
    }
}

TEST(Backoff, DelayConversions) {
    EXPECT_EQ(Delay::from_millis(1), (Delay{0, 1'000'000}));
    EXPECT_EQ(Delay::from_millis(10'500), (Delay{10, 500'000'000}));
    EXPECT_EQ(Delay::from_nanos(3'000'000'007), (Delay{3, 7}));
    EXPECT_EQ((Delay{4, 500'000'000}).to_chrono(), std::chrono::milliseconds(4500));
    EXPECT_EQ(Delay::max().to_chrono(), std::chrono::nanoseconds::max());
}

}  // namespace
}  // namespace velder::types
