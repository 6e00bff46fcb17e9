#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <limits>
#include <vector>

#include "logging/capture.hpp"
#include "logging/line_format.hpp"
#include "logging/log.hpp"
#include "runtime/task_id.hpp"

namespace velder::logging {
namespace {

using namespace std::chrono;

Clock::time_point at(sys_days day, microseconds since_midnight) {
    return Clock::time_point{duration_cast<Clock::duration>(day.time_since_epoch() + since_midnight)};
}

std::string line_of(Level level, std::string_view target, std::optional<runtime::TaskId> task,
                    Clock::time_point when, std::string_view message) {
    LineBuffer buf;
    format_log_line(buf, level, target, task, when, message);
    return fmt::to_string(buf);
}

TEST(LogLineFormat, ExactLayoutWithAndWithoutTask) {
    const auto when = at(sys_days{2025y / August / 26}, 9h + 14min + 3s + 42117us);
    EXPECT_EQ(line_of(Level::info, "korvel_velder", 42, when, "Starting command queue..."),
              "2025-08-26T09:14:03.042117Z INFO korvel_velder [42] - Starting command queue...\n");
    EXPECT_EQ(line_of(Level::info, "korvel_velder", std::nullopt, when, "Starting command queue..."),
              "2025-08-26T09:14:03.042117Z INFO korvel_velder - Starting command queue...\n");
}

TEST(LogLineFormat, LevelTextsAndTimestampEdges) {
    const auto midnight = at(sys_days{2000y / January / 1}, 0us);
    EXPECT_EQ(line_of(Level::warn, "t", 0, midnight, ""), "2000-01-01T00:00:00.000000Z WARN t [0] - \n");
    // Sub-microsecond parts are cut, never rounded up into the next second.
    const auto late = at(sys_days{1999y / December / 31}, 23h + 59min + 59s + 999999us) + nanoseconds(999);
    EXPECT_EQ(line_of(Level::error, "t", std::nullopt, late, "x"), "1999-12-31T23:59:59.999999Z ERROR t - x\n");
    EXPECT_EQ(level_text(Level::debug), "DEBUG");
    EXPECT_EQ(level_text(Level::trace), "TRACE");
}

// The timestamp written digit by digit reads as the padded format string
// writes it, across the clock's whole range (before 1970 included, and
// every sub-microsecond part cut), and the task number whatever its size.
TEST(LogLineFormat, TimestampMatchesThePaddedFormatAcrossTheClocksRange) {
    auto reference = [](Clock::time_point when) {
        const auto us = floor<microseconds>(when);
        const auto day = floor<days>(us);
        const year_month_day ymd{day};
        const hh_mm_ss hms{us - day};
        return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", static_cast<int>(ymd.year()),
                           static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                           hms.hours().count(), hms.minutes().count(), hms.seconds().count(),
                           hms.subseconds().count());
    };
    std::uint64_t x = 0x9e3779b97f4a7c15u;
    std::vector<Clock::time_point> instants = {Clock::time_point::min(), Clock::time_point::max(),
                                               Clock::time_point{}, Clock::time_point{} - nanoseconds(1)};
    for (int i = 0; i < 20000; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        instants.push_back(Clock::time_point{Clock::duration{static_cast<Clock::rep>(x)}});
    }
    for (const auto when : instants) {
        LineBuffer buf;
        append_timestamp(buf, when);
        ASSERT_EQ(fmt::to_string(buf), reference(when)) << when.time_since_epoch().count();
    }
    EXPECT_EQ(line_of(Level::info, "t", std::numeric_limits<runtime::TaskId>::max(),
                      at(sys_days{2025y / August / 26}, 0us), "m"),
              "2025-08-26T00:00:00.000000Z INFO t [18446744073709551615] - m\n");
}

TEST(LogLevelNames, MappedByNameNotPosition) {
    EXPECT_EQ(level_from_name("off"), Level::off);
    EXPECT_EQ(level_from_name("trace"), Level::trace);
    EXPECT_EQ(level_from_name("Debug"), Level::debug);
    EXPECT_EQ(level_from_name("INFO"), Level::info);
    EXPECT_EQ(level_from_name("warn"), Level::warn);
    EXPECT_EQ(level_from_name("error"), Level::error);
    EXPECT_EQ(level_from_name("warning"), std::nullopt);
    EXPECT_EQ(level_from_name(""), std::nullopt);
}

TEST(LogMacros, LineCarriesTaskIdOnlyInsideATask) {
    CapturedLines log(Level::info);
    VELDER_LOG_INFO("korvel_velder", "Starting {}", "command queue...");
    {
        runtime::TaskIdScope task(42);
        VELDER_LOG_INFO("korvel_velder", "Starting {}", "command queue...");
    }
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    // Shape of the live timestamp: digits everywhere but the fixed separators.
    const std::string shape = "dddd-dd-ddTdd:dd:dd.ddddddZ ";
    ASSERT_GE(lines[0].size(), shape.size());
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] == 'd') EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(lines[0][i]))) << lines[0];
        else EXPECT_EQ(lines[0][i], shape[i]) << lines[0];
    }
    EXPECT_EQ(lines[0].substr(28), "INFO korvel_velder - Starting command queue...");
    EXPECT_EQ(lines[1].substr(28), "INFO korvel_velder [42] - Starting command queue...");
}

// Counts how often it is formatted: a disabled level must not format at all.
struct Counted {
    int* formats;
};

}  // namespace
}  // namespace velder::logging

template <>
struct fmt::formatter<velder::logging::Counted> : fmt::formatter<std::string_view> {
    auto format(const velder::logging::Counted& c, fmt::format_context& ctx) const {
        ++*c.formats;
        return fmt::formatter<std::string_view>::format("counted", ctx);
    }
};

namespace velder::logging {
namespace {

TEST(LogMacros, FilterWritesOnlyEnabledLevelsAndFormatsNothingElse) {
    struct Case {
        Level filter;
        std::vector<std::string> written;
    };
    const std::vector<Case> cases{
        {Level::off, {}},
        {Level::error, {"ERROR"}},
        {Level::warn, {"ERROR", "WARN"}},
        {Level::info, {"ERROR", "WARN", "INFO"}},
        {Level::debug, {"ERROR", "WARN", "INFO", "DEBUG"}},
        {Level::trace, {"ERROR", "WARN", "INFO", "DEBUG", "TRACE"}},
    };
    for (const auto& c : cases) {
        CapturedLines log(c.filter);
        int formats = 0;
        int evaluated = 0;
        auto arg = [&] { ++evaluated; return Counted{&formats}; };
        VELDER_LOG_ERROR("t", "{}", arg());
        VELDER_LOG_WARN("t", "{}", arg());
        VELDER_LOG_INFO("t", "{}", arg());
        VELDER_LOG_DEBUG("t", "{}", arg());
        VELDER_LOG_TRACE("t", "{}", arg());
        std::vector<std::string> levels;
        for (const auto& line : log.lines()) levels.push_back(line.substr(28, line.find(' ', 28) - 28));
        EXPECT_EQ(levels, c.written) << level_text(c.filter);
        EXPECT_EQ(formats, static_cast<int>(c.written.size())) << level_text(c.filter);
        EXPECT_EQ(evaluated, static_cast<int>(c.written.size())) << level_text(c.filter);
    }
}

TEST(LogMacros, CaptureRestoresPreviousSinkAndLevel) {
    set_max_level(Level::warn);
    {
        CapturedLines outer(Level::info);
        {
            CapturedLines inner(Level::trace);
            VELDER_LOG_DEBUG("t", "inner");
            EXPECT_TRUE(inner.has_message("inner"));
        }
        EXPECT_EQ(max_level(), Level::info);
        VELDER_LOG_INFO("t", "outer {}", 1);
        EXPECT_EQ(outer.messages(), std::vector<std::string>{"outer 1"});
    }
    EXPECT_EQ(max_level(), Level::warn);
    set_max_level(Level::off);
}

}  // namespace
}  // namespace velder::logging
