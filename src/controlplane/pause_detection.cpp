#include "controlplane/pause_detection.hpp"

#include <time.h>

#include <utility>

#include "runtime/task.hpp"
#include "runtime/time.hpp"

namespace velder::controlplane {

BootClock::time_point BootClock::now() noexcept {
    timespec ts{};
    // CLOCK_BOOTTIME exists on every kernel we run on; fall back to the
    // monotonic clock rather than report time zero.
    if (clock_gettime(CLOCK_BOOTTIME, &ts) != 0) clock_gettime(CLOCK_MONOTONIC, &ts);
    return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

PauseDetector::PauseDetector(BootClock::duration gap_limit, Now now)
    : gap_limit_(gap_limit), now_(std::move(now)), last_tick_(now_()) {}

bool PauseDetector::pause_detected() const {
    return paused_.load(std::memory_order_acquire) || last_tick_older_than_limit();
}

bool PauseDetector::take_pause_flag() noexcept { return paused_.exchange(false, std::memory_order_acq_rel); }

bool PauseDetector::last_tick_older_than_limit() const {
    const auto now = now_();
    std::lock_guard lock(last_tick_mutex_);
    return now - last_tick_ > gap_limit_;
}

void PauseDetector::tick() {
    if (last_tick_older_than_limit()) paused_.store(true, std::memory_order_release);
    const auto now = now_();
    std::lock_guard lock(last_tick_mutex_);
    last_tick_ = now;
}

boost::asio::awaitable<void> run_pause_detection(PauseDetector& detector, std::chrono::steady_clock::duration period) {
    for (;;) {
        co_await runtime::sleep_for(period);
        detector.tick();
    }
}

PauseDetector& pause_detector() {
    // Never destroyed: the detached heartbeat may tick while the process exits.
    static PauseDetector* const detector = new PauseDetector();
    return *detector;
}

void start_pause_detection(const boost::asio::any_io_executor& ex) {
    runtime::spawn(ex, run_pause_detection(pause_detector(), kPauseHeartbeatPeriod)).detach();
}

void pause_detection_tick() { pause_detector().tick(); }
bool pause_detected() { return pause_detector().pause_detected(); }
bool take_pause_flag() noexcept { return pause_detector().take_pause_flag(); }
bool last_tick_older_than_limit() { return pause_detector().last_tick_older_than_limit(); }

}  // namespace velder::controlplane
