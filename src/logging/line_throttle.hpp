#pragma once
// Spaces out a log line that may repeat at any rate: the first occurrence is
// written at once, later ones at most once per interval, each line standing
// for the occurrences counted since the one before. A line per occurrence
// would rotate the whole log history away within minutes under load.
//
//   static logging::LineThrottle throttle;
//   if (auto n = throttle.count()) VELDER_LOG_ERROR(target, "... {} times ...", *n);
//
// Counting is cheap enough for every request of every worker thread: the
// time of the next line is read by all and written once per interval, and
// the counts go to per-thread slots, each on its own cache line, summed only
// as a line is written.
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logging/level.hpp"

namespace velder::logging {

// A monotonic clock as a count since any fixed point. Tests put their own here.
using ThrottleClock = std::chrono::nanoseconds (*)();
// The coarse monotonic clock: a few milliseconds' resolution, read without a
// system call, plenty for spacing lines by a second.
std::chrono::nanoseconds coarse_monotonic_now() noexcept;

inline constexpr std::chrono::seconds kDefaultLineInterval{1};

class LineThrottle {
public:
    explicit LineThrottle(ThrottleClock clock = coarse_monotonic_now,
                          std::chrono::nanoseconds interval = kDefaultLineInterval) noexcept
        : clock_(clock), interval_(interval.count()) {}
    LineThrottle(const LineThrottle&) = delete;
    LineThrottle& operator=(const LineThrottle&) = delete;

    // Counts `n` occurrences. When a line is due, gives how many occurrences
    // it stands for (those counted since the last line, these included);
    // otherwise, or when that is none, nothing. Of threads counting at the
    // same moment one gets the line, the others only count.
    std::optional<std::uint64_t> count(std::uint64_t n = 1) noexcept;

    // The next occurrence writes at once; what was counted is dropped.
    void reset() noexcept;

private:
    static constexpr std::size_t kLine = 64;
    static constexpr std::size_t kSlots = 16;
    struct alignas(kLine) Slot {
        std::atomic<std::uint64_t> count{0};
    };

    const ThrottleClock clock_;
    const std::int64_t interval_;
    // When the next line may be written (clock_ time; the first occurrence
    // writes at once).
    alignas(kLine) std::atomic<std::int64_t> next_line_at_{INT64_MIN};
    Slot slots_[kSlots];
};

// The lines of a failure that may repeat for every request, a tunnel or a
// client's bad input: each kind of line (its key) is written at once and
// unchanged the first time, then at most once per interval as the latest
// occurrence's text followed by " (" N " times since the last such line)".
// A line whose text carries per-request detail (an address, a client's
// value) is keyed on its stable part, so the detail cannot defeat the
// spacing; a line written carries the detail of the latest occurrence it
// stands for.
//
//   VELDER_LOG_SPACED(lines, Level::error, target, "Invalid Host", "Invalid Host {}: {}", value, why);
//
// Occurrences held back are written by write_held_lines() once their
// interval has passed (the agent runs it every second and once at its end),
// so that the counts add up to every occurrence even when the failures
// stop. The few most recently seen keys are followed apart; new keys while
// all of those were seen within the interval share one more line, spaced
// the same way, so that no variety of keys can bring back a line per
// occurrence. Only failures come here, at the rate of requests at most: one
// short lock per instance serves all threads.
class RepeatedLines {
public:
    explicit RepeatedLines(ThrottleClock clock = coarse_monotonic_now,
                           std::chrono::nanoseconds interval = kDefaultLineInterval);
    ~RepeatedLines();
    RepeatedLines(const RepeatedLines&) = delete;
    RepeatedLines& operator=(const RepeatedLines&) = delete;

    // One more occurrence of the line `key`, whose text this time is `text`,
    // at `level` to `target` (which must outlive this object: a literal).
    void write(Level level, std::string_view target, std::string_view key, std::string_view text);
    // A line keyed on its whole text.
    void write(Level level, std::string_view target, std::string_view text) { write(level, target, text, text); }

    // Writes the lines held back whose interval has passed (with `all`,
    // every line held back).
    void write_held(bool all = false);

    // Starts afresh: every key is forgotten, what was held back dropped.
    void forget();

private:
    static constexpr std::size_t kKeys = 8;
    struct Entry {
        std::string key;
        std::string text;  // the latest occurrence's
        Level level = Level::error;
        std::string_view target;
        std::int64_t next_line_at = 0;  // clock_ time
        std::int64_t last_seen_at = 0;
        std::uint64_t repeats = 0;  // held back since the last line
    };
    struct Line {
        Level level;
        std::string_view target;
        std::string text;
    };
    // The line an entry's held-back occurrences make; under m_.
    Line held_line(Entry& e, std::int64_t now);
    // One more occurrence of an entry already followed; under m_.
    std::optional<Line> repeat(Entry& e, Level level, std::string_view target, std::string_view text, std::int64_t now);

    const ThrottleClock clock_;
    const std::int64_t interval_;
    std::mutex m_;
    std::vector<Entry> entries_;  // under m_
    Entry shared_;                // under m_: new keys while all tracked ones are busy
};

// Writes the held-back lines of every RepeatedLines of the process whose
// interval has passed (with `all`, every held-back line: at the end).
void write_held_lines(bool all = false);

// Every RepeatedLines of the process starts afresh (for tests whose cases
// each expect their own first line).
void forget_repeated_lines();

// Formats the line only when its level is written.
#define VELDER_LOG_SPACED(lines, level, target, key, ...)                                                           \
    do {                                                                                                            \
        if (::velder::logging::enabled(level)) (lines).write((level), (target), (key), ::fmt::format(__VA_ARGS__)); \
    } while (false)

}  // namespace velder::logging
