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

// Identical lines of a failure that may repeat for every request: each text
// is written at once and unchanged the first time, then at most once per
// interval followed by " (" N " times since the last such line)". The
// few most recently seen texts are followed apart. Its callers fail at the
// rate of requests at most, so one lock serves them all.
class RepeatedLines {
public:
    explicit RepeatedLines(ThrottleClock clock = coarse_monotonic_now,
                           std::chrono::nanoseconds interval = kDefaultLineInterval)
        : clock_(clock), interval_(interval.count()) {}

    // The line to write for one more occurrence of `text`, or nothing.
    std::optional<std::string> line_for(std::string_view text);

private:
    static constexpr std::size_t kTexts = 8;
    struct Entry {
        std::string text;
        std::int64_t next_line_at = 0;  // clock_ time
        std::uint64_t repeats = 0;      // since the last line
        std::uint64_t last_seen = 0;
    };

    const ThrottleClock clock_;
    const std::int64_t interval_;
    std::mutex m_;
    std::vector<Entry> entries_;  // under m_
    std::uint64_t seen_ = 0;      // under m_
};

}  // namespace velder::logging
