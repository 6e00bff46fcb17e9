#include "controlplane/pause_detection.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

using namespace std::chrono_literals;
using velder::controlplane::BootClock;
using velder::controlplane::PauseDetector;

namespace {

// A clock the test moves by hand, starting anywhere but zero.
struct ManualClock {
    std::shared_ptr<BootClock::time_point> t = std::make_shared<BootClock::time_point>(1000s);
    PauseDetector::Now fn() const {
        return [t = t] { return *t; };
    }
    void advance(BootClock::duration d) const { *t += d; }
};

}  // namespace

// Gaps around the 65 s limit: only a gap strictly longer counts, and it is
// seen before the heartbeat ticks again (right after resuming).
TEST(PauseDetection, GapsAroundTheLimit) {
    struct Case {
        BootClock::duration gap;
        bool pause;
    };
    const Case cases[] = {{1s, false}, {60s, false}, {65s, false}, {65s + 1ns, true}, {70s, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::chrono::duration_cast<std::chrono::nanoseconds>(c.gap).count());
        ManualClock clock;
        PauseDetector detector(65s, clock.fn());
        clock.advance(c.gap);
        EXPECT_EQ(detector.last_tick_older_than_limit(), c.pause);
        EXPECT_EQ(detector.pause_detected(), c.pause);  // before the next tick
        detector.tick();
        EXPECT_FALSE(detector.last_tick_older_than_limit());
        EXPECT_EQ(detector.pause_detected(), c.pause);  // now from the flag
        EXPECT_EQ(detector.take_pause_flag(), c.pause);
        EXPECT_FALSE(detector.pause_detected());
    }
}

// A 70 s freeze: the flag, once set, survives regular ticks; only
// take_pause_flag clears it, once.
TEST(PauseDetection, FlagStaysUntilTaken) {
    ManualClock clock;
    PauseDetector detector(65s, clock.fn());
    clock.advance(70s);
    detector.tick();
    for (int i = 0; i < 5; ++i) {
        clock.advance(1s);
        detector.tick();
        EXPECT_TRUE(detector.pause_detected());
    }
    EXPECT_TRUE(detector.take_pause_flag());
    EXPECT_FALSE(detector.take_pause_flag());
    EXPECT_FALSE(detector.pause_detected());

    // A second freeze sets it again.
    clock.advance(66s);
    EXPECT_TRUE(detector.pause_detected());
    detector.tick();
    EXPECT_TRUE(detector.take_pause_flag());
}

// The heartbeat on real time with a short limit: regular ticks are no
// pause; a runtime kept busy longer than the limit (so the heartbeat could
// not run) is one.
TEST(PauseDetection, StarvedHeartbeatCountsAsPause) {
    PauseDetector detector(150ms);
    boost::asio::io_context io;
    boost::asio::co_spawn(io, velder::controlplane::run_pause_detection(detector, 10ms), boost::asio::detached);

    io.run_for(100ms);
    EXPECT_FALSE(detector.pause_detected());

    // Block the only thread well past the limit, then let the heartbeat run.
    boost::asio::post(io, [] { std::this_thread::sleep_for(300ms); });
    io.run_for(350ms);
    EXPECT_TRUE(detector.take_pause_flag());
    EXPECT_FALSE(detector.pause_detected());

    io.run_for(50ms);
    EXPECT_FALSE(detector.pause_detected());
    io.stop();
}

TEST(PauseDetection, BootClockAdvances) {
    const auto a = BootClock::now();
    std::this_thread::sleep_for(5ms);
    const auto b = BootClock::now();
    EXPECT_GE(b - a, 5ms);
    EXPECT_GT(a.time_since_epoch().count(), 0);
}
