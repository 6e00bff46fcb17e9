// Repeated failure lines: the first of each text at once and unchanged,
// then at most one per second with the count it stands for.
#include "logging/line_throttle.hpp"

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace velder::logging {
namespace {

using namespace std::chrono_literals;

std::atomic<std::int64_t> fake_now_ns{0};
std::chrono::nanoseconds fake_now() noexcept { return std::chrono::nanoseconds(fake_now_ns.load()); }

class RepeatedLinesTest : public ::testing::Test {
protected:
    void SetUp() override { fake_now_ns = 1'000'000'000'000; }
    static void advance(std::chrono::nanoseconds d) { fake_now_ns += d.count(); }
    RepeatedLines lines{fake_now};
};

TEST_F(RepeatedLinesTest, FirstAtOnceThenOnceASecondWithTheCount) {
    using Line = std::optional<std::string>;
    EXPECT_EQ(lines.line_for("down"), Line("down"));
    for (int i = 0; i < 5; ++i) EXPECT_EQ(lines.line_for("down"), std::nullopt);
    advance(999ms);
    EXPECT_EQ(lines.line_for("down"), std::nullopt);
    advance(1ms);
    EXPECT_EQ(lines.line_for("down"), Line("down (7 times since the last such line)"));
    EXPECT_EQ(lines.line_for("down"), std::nullopt);
    advance(5s);
    EXPECT_EQ(lines.line_for("down"), Line("down (2 times since the last such line)"))
        << "after a quiet spell the next one is written at once, with what was held back";
}

// Each text is followed apart: another failure is written at once, and
// alternating texts do not defeat the spacing.
TEST_F(RepeatedLinesTest, TextsAreFollowedApart) {
    using Line = std::optional<std::string>;
    EXPECT_EQ(lines.line_for("a"), Line("a"));
    EXPECT_EQ(lines.line_for("b"), Line("b"));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(lines.line_for("a"), std::nullopt);
        EXPECT_EQ(lines.line_for("b"), std::nullopt);
    }
    advance(1s);
    EXPECT_EQ(lines.line_for("b"), Line("b (4 times since the last such line)"));
    EXPECT_EQ(lines.line_for("a"), Line("a (4 times since the last such line)"));
}

// Many distinct texts (say, errors naming each failing address) cannot grow
// the state: the least recently seen text is forgotten and written afresh.
TEST_F(RepeatedLinesTest, OnlyTheRecentTextsAreRemembered) {
    for (int i = 0; i < 100; ++i) EXPECT_EQ(lines.line_for("e" + std::to_string(i)), "e" + std::to_string(i));
    EXPECT_EQ(lines.line_for("e99"), std::nullopt);
    EXPECT_EQ(lines.line_for("e0"), std::optional<std::string>("e0"));
}

// Threads counting at the same moment: one line per interval, and the
// counts of all the lines add up to every occurrence.
TEST(LineThrottle, CountsFromManyThreadsAddUpAndOneWinsTheLine) {
    LineThrottle throttle(fake_now, 1s);
    fake_now_ns = 5'000'000'000'000;
    std::atomic<std::uint64_t> lines{0}, told{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i)
                if (auto n = throttle.count()) {
                    ++lines;
                    told += *n;
                }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(lines, 1u);
    fake_now_ns += 1'000'000'000;
    auto rest = throttle.count(0);
    ASSERT_TRUE(rest);
    EXPECT_EQ(told + *rest, 80000u);
}

}  // namespace
}  // namespace velder::logging
