// Repeated failure lines: the first of each kind at once and unchanged,
// then at most one per second with the count it stands for.
#include "logging/line_throttle.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "logging/capture.hpp"

namespace velder::logging {
namespace {

using namespace std::chrono_literals;

std::atomic<std::int64_t> fake_now_ns{0};
std::chrono::nanoseconds fake_now() noexcept { return std::chrono::nanoseconds(fake_now_ns.load()); }

class RepeatedLinesTest : public ::testing::Test {
protected:
    void SetUp() override { fake_now_ns = 1'000'000'000'000; }
    static void advance(std::chrono::nanoseconds d) { fake_now_ns += d.count(); }
    // The messages written since the last call.
    std::vector<std::string> written() {
        auto m = log.messages();
        m.erase(m.begin(), m.begin() + static_cast<std::ptrdiff_t>(seen));
        seen += m.size();
        return m;
    }
    void error(std::string_view text) { lines.write(Level::error, "t", text); }

    CapturedLines log{Level::info};
    std::size_t seen = 0;  // messages written() has given
    RepeatedLines lines{fake_now};
};

using Texts = std::vector<std::string>;

// The occurrences a line stands for: 1 unless it ends with a count.
std::uint64_t occurrences(const std::string& line) {
    const std::string tail = " times since the last such line)";
    if (!line.ends_with(tail)) return 1;
    const auto open = line.rfind(" (");
    return std::stoull(line.substr(open + 2, line.size() - tail.size() - open - 2));
}

TEST_F(RepeatedLinesTest, FirstAtOnceThenOnceASecondWithTheCount) {
    error("down");
    EXPECT_EQ(written(), Texts{"down"});
    for (int i = 0; i < 5; ++i) error("down");
    advance(999ms);
    error("down");
    EXPECT_EQ(written(), Texts{});
    advance(1ms);
    error("down");
    EXPECT_EQ(written(), Texts{"down (7 times since the last such line)"});
    error("down");
    EXPECT_EQ(written(), Texts{});
    advance(5s);
    error("down");
    EXPECT_EQ(written(), Texts{"down (2 times since the last such line)"})
        << "after a quiet spell the next one is written at once, with what was held back";
    advance(5s);
    error("down");
    EXPECT_EQ(written(), Texts{"down"}) << "nothing held back: written as it is";
}

// Each key is followed apart: another failure is written at once, and
// alternating keys do not defeat the spacing. Level and target are kept.
TEST_F(RepeatedLinesTest, KeysAreFollowedApart) {
    lines.write(Level::error, "one", "a");
    lines.write(Level::warn, "two", "b");
    for (int i = 0; i < 3; ++i) {
        lines.write(Level::error, "one", "a");
        lines.write(Level::warn, "two", "b");
    }
    advance(1s);
    lines.write(Level::warn, "two", "b");
    lines.write(Level::error, "one", "a");
    const auto all = log.lines();
    ASSERT_EQ(all.size(), 4u);
    EXPECT_NE(all[0].find("ERROR one - a"), std::string::npos) << all[0];
    EXPECT_NE(all[1].find("WARN two - b"), std::string::npos) << all[1];
    EXPECT_NE(all[2].find("WARN two - b (4 times since the last such line)"), std::string::npos) << all[2];
    EXPECT_NE(all[3].find("ERROR one - a (4 times since the last such line)"), std::string::npos) << all[3];
}

// A line keyed on its stable part: per-request detail cannot defeat the
// spacing, and the line written carries the latest occurrence's detail.
TEST_F(RepeatedLinesTest, DetailIsNotPartOfTheKeyAndTheLatestIsWritten) {
    for (int i = 0; i < 50; ++i) {
        VELDER_LOG_SPACED(lines, Level::error, "t", "Invalid Host", "Invalid Host \"h{}\": bad", i);
        if (i == 24) advance(1s);
    }
    EXPECT_EQ(written(),
              (Texts{"Invalid Host \"h0\": bad", "Invalid Host \"h25\": bad (25 times since the last such line)"}));
    advance(1s);
    write_held_lines();
    EXPECT_EQ(written(), Texts{"Invalid Host \"h49\": bad (24 times since the last such line)"});
}

// Occurrences held back are written once their second has passed, even when
// nothing more fails; at the end every held-back count is written at once.
TEST_F(RepeatedLinesTest, HeldBackCountsAreWrittenWhenTheirTimeComesOrAtTheEnd) {
    for (int i = 0; i < 10; ++i) error("a");
    for (int i = 0; i < 3; ++i) error("b");
    EXPECT_EQ(written(), (Texts{"a", "b"}));
    advance(500ms);
    write_held_lines();
    EXPECT_EQ(written(), Texts{}) << "not before the second has passed";
    advance(500ms);
    write_held_lines();
    EXPECT_EQ(written(), (Texts{"a (9 times since the last such line)", "b (2 times since the last such line)"}));
    write_held_lines();
    EXPECT_EQ(written(), Texts{});
    error("a");
    error("a");
    write_held_lines(true);
    EXPECT_EQ(written(), Texts{"a (2 times since the last such line)"});
}

// However many keys a client can make up, the lines stay bounded: keys past
// the few followed share one more line while the followed ones are busy,
// and every occurrence is counted in some line.
TEST_F(RepeatedLinesTest, ManyKeysAreBoundedAndTheCountsAddUp) {
    std::uint64_t occurred = 0, told = 0;
    std::size_t most_in_a_second = 0;
    for (int second = 0; second < 5; ++second) {
        for (int i = 0; i < 1000; ++i) {
            error("e" + std::to_string(second * 1000 + i));
            ++occurred;
        }
        advance(1s);
        write_held_lines();
        const auto w = written();
        most_in_a_second = std::max(most_in_a_second, w.size());
        for (const auto& line : w) told += occurrences(line);
    }
    EXPECT_LE(most_in_a_second, 8u + 2u);
    write_held_lines(true);
    for (const auto& line : written()) told += occurrences(line);
    EXPECT_EQ(told, occurred);
}

// A key not seen for a while gives its place to a new one; what it held
// back is written first, so no occurrence goes uncounted.
TEST_F(RepeatedLinesTest, AForgottenKeyWritesWhatItHeldBack) {
    for (int i = 0; i < 8; ++i) error("k" + std::to_string(i));
    error("k0");
    error("k0");
    advance(1ms);
    for (int i = 1; i < 8; ++i) error("k" + std::to_string(i));
    written();
    advance(1s);
    error("new");
    EXPECT_EQ(written(), (Texts{"k0 (2 times since the last such line)", "new"}))
        << "the least recently seen key gave way";
    error("k1");
    EXPECT_EQ(written(), Texts{"k1 (2 times since the last such line)"}) << "k1 is still followed";
}

// Many threads failing alike: a line a second, and the counts add up.
TEST_F(RepeatedLinesTest, ThreadsFailingAtOnceShareTheLinesAndTheCountsAddUp) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 5000; ++i) VELDER_LOG_SPACED(lines, Level::error, "t", "k", "fail {}", i);
        });
    for (auto& t : threads) t.join();
    advance(1s);
    write_held_lines();
    const auto w = written();
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[0], "fail 0");
    EXPECT_EQ(occurrences(w[0]) + occurrences(w[1]), 40000u);
}

// A level that is not written is neither written nor counted.
TEST_F(RepeatedLinesTest, ALevelNotWrittenIsNotCounted) {
    for (int i = 0; i < 3; ++i) lines.write(Level::debug, "t", "quiet");
    advance(1s);
    write_held_lines(true);
    EXPECT_EQ(written(), Texts{});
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
