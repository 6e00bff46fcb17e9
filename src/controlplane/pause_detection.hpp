#pragma once
// Noticing that the process was frozen (a suspended VM or container, a
// sleeping host, a starved runtime): a heartbeat ticks every second and a
// gap between two ticks strictly longer than 65 s sets the paused flag.
// Only take_pause_flag() clears it. Nothing here logs.
//
//   start_pause_detection(ex);            // once, at start-up
//   if (pause_detected()) { ...wait for the channel...; take_pause_flag(); }
//
// The gap is measured on CLOCK_BOOTTIME, which keeps counting while the
// host is suspended (the steady clock stops and would hide a suspend).
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace velder::controlplane {

// A monotonic clock that includes time spent suspended.
struct BootClock {
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<BootClock>;
    static constexpr bool is_steady = true;
    static time_point now() noexcept;
};

inline constexpr std::chrono::seconds kPauseGapLimit{65};
inline constexpr std::chrono::seconds kPauseHeartbeatPeriod{1};

// The paused flag and the last tick. The process has one (pause_detector());
// tests build their own with a short limit or a clock of their own.
class PauseDetector {
public:
    using Now = std::function<BootClock::time_point()>;

    // The last tick starts as the current instant.
    explicit PauseDetector(BootClock::duration gap_limit = kPauseGapLimit, Now now = &BootClock::now);
    PauseDetector(const PauseDetector&) = delete;
    PauseDetector& operator=(const PauseDetector&) = delete;

    // The flag, or else whether the last tick is already too old: a pause is
    // seen right after the process resumes, before the heartbeat has ticked.
    bool pause_detected() const;
    // Clears the flag and gives its previous value.
    bool take_pause_flag() noexcept;
    // Time since the last tick strictly longer than the gap limit.
    bool last_tick_older_than_limit() const;
    // One heartbeat: sets the flag after a long gap, then records now.
    void tick();

private:
    const BootClock::duration gap_limit_;
    const Now now_;
    std::atomic<bool> paused_{false};
    mutable std::mutex last_tick_mutex_;
    BootClock::time_point last_tick_;
};

// Ticks `detector` every `period` for ever (the heartbeat task's body).
// `detector` is by reference: the process-wide one is never destroyed, and a
// test's outlives the task it runs.
boost::asio::awaitable<void> run_pause_detection(PauseDetector& detector, std::chrono::steady_clock::duration period);

// The process-wide detector, created on first use (its last tick is then now).
PauseDetector& pause_detector();

// Spawns the heartbeat on the process-wide detector, detached. Call once.
void start_pause_detection(const boost::asio::any_io_executor& ex);
void pause_detection_tick();
bool pause_detected();
bool take_pause_flag() noexcept;
bool last_tick_older_than_limit();

}  // namespace velder::controlplane
