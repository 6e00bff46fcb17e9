// The bounded event queue: when it refuses, what it keeps, in what order.
#include "proxy/events/event_queue.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logging/capture.hpp"
#include "runtime/runtime.hpp"
#include "testing/block_on.hpp"
#include "testing/mock_event_queuing.hpp"

namespace velder::proxy::test {
namespace {

namespace asio = boost::asio;

std::vector<std::string> contents(runtime::Runtime& rt, EventQueue& q) {
    return runtime::block_on(rt, [](EventQueue& queue) -> asio::awaitable<std::vector<std::string>> {
        auto locked = co_await queue.lock();
        co_return std::vector<std::string>(locked.texts().begin(), locked.texts().end());
    }(q));
}

class EventQueueTest : public ::testing::Test {
protected:
    void queue_event(EventQueue& q, std::string text) { runtime::block_on(rt, q.queue_event(std::move(text))); }
    void queue_events(EventQueue& q, std::vector<std::string> texts) {
        runtime::block_on(rt, q.queue_events(std::move(texts)));
    }
    std::size_t refusals(const logging::CapturedLines& log, std::size_t max) const {
        std::size_t n = 0;
        for (const auto& m : log.messages()) n += m == "Reached event queue memory boundary of " + std::to_string(max);
        return n;
    }

    runtime::Runtime rt{runtime::RuntimeOptions{.worker_threads = 2}};
};

// Length 0 is not greater than 0: one event gets in, the next is refused.
TEST_F(EventQueueTest, MaximumZeroTakesOneEventThenRefuses) {
    logging::CapturedLines log;
    EventQueue q(0);
    queue_event(q, "a");
    EXPECT_EQ(refusals(log, 0), 0u);
    EXPECT_TRUE(log.has_message("Event queue has 1 events."));
    queue_event(q, "b");
    queue_events(q, {"c"});
    EXPECT_EQ(contents(rt, q), std::vector<std::string>{"a"});
    EXPECT_EQ(refusals(log, 0), 2u) << "one error line per refused call";
}

// A full queue still takes one whole batch; once over, a batch is refused
// whole and the queue stays as it was.
TEST_F(EventQueueTest, BatchOvershootsTheMaximumThenEverythingIsRefused) {
    logging::CapturedLines log;
    EventQueue q(2);
    queue_events(q, {"1", "2"});
    queue_events(q, {"3", "4", "5", "6", "7"});
    EXPECT_TRUE(log.has_message("Event queue has 7 events."));
    EXPECT_EQ(refusals(log, 2), 0u);
    queue_event(q, "8");
    queue_events(q, {"9", "10"});
    EXPECT_EQ(contents(rt, q), (std::vector<std::string>{"1", "2", "3", "4", "5", "6", "7"}));
    EXPECT_EQ(refusals(log, 2), 2u);
    auto locked = runtime::block_on(rt, q.lock());
    locked.texts().erase(locked.texts().begin(), locked.texts().begin() + 5);  // the reporting task took 5
    locked.unlock();
    queue_event(q, "11");
    EXPECT_EQ(contents(rt, q), (std::vector<std::string>{"6", "7", "11"}));
}

TEST_F(EventQueueTest, TryLockFailsWhileTheLockIsHeld) {
    EventQueue q(10);
    auto held = runtime::block_on(rt, q.lock());
    EXPECT_FALSE(q.try_lock().has_value());
    held.unlock();
    EXPECT_TRUE(q.try_lock().has_value());
}

// Producers are written against the seam; its double takes the same calls.
TEST(EventQueuingDouble, AnswersBothOperationsInSlotOrder) {
    testing::MockEventQueuing mock;
    mock.expect_queue_events().with(std::vector<std::string>{"a", "b"}).once().returns();
    mock.expect_queue_event().with(std::string("c")).once().returns();
    EventQueuing& seam = mock;
    testing::block_on(seam.queue_events({"a", "b"}));
    testing::block_on(seam.queue_event("c"));
    mock.checkpoint();
    EXPECT_EQ(debug_form(mock), "MockEventQueuing");
}

// The process-wide maximum can be set only once, so this runs in a child
// process: the other tests keep the default.
void set_once_then_bounded() {
    runtime::Runtime rt{runtime::RuntimeOptions{.worker_threads = 1}};
    auto check = [](bool ok, const char* what) {
        if (!ok) {
            std::fprintf(stderr, "failed: %s\n", what);
            std::exit(1);
        }
    };
    check(event_queue_max_events() == 170000, "default maximum");
    check(event_queue() == event_queue(), "one queue");
    check(set_event_queue_max_events(1).has_value(), "first set");
    auto again = set_event_queue_max_events(9);
    check(!again.has_value() && again.error() == 9, "second set refused");
    check(event_queue_max_events() == 1 && event_queue()->max_events() == 1, "maximum kept");
    runtime::block_on(rt, event_queue()->queue_events({"a", "b"}));
    check(runtime::block_on(rt, event_queue_over_limit()), "over the maximum");
    runtime::block_on(rt, event_queue()->queue_event("c"));
    check(contents(rt, *event_queue()) == std::vector<std::string>{"a", "b"}, "refused while over");
    std::exit(0);
}

TEST(EventQueueProcessWide, MaximumIsSetOnceAndBoundsTheOneQueue) {
    EXPECT_EQ(event_queue_max_events(), kDefaultMaxEvents);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(set_once_then_bounded(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace velder::proxy::test
