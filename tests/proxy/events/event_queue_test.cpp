// The bounded event queue: when it refuses, what it keeps, in what order.
#include "proxy/events/event_queue.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <utility>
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

// The refusal lines' clock, moved by hand.
std::atomic<std::int64_t> fake_now_ns{0};
std::chrono::nanoseconds fake_now() noexcept { return std::chrono::nanoseconds(fake_now_ns.load()); }
void advance(std::chrono::nanoseconds d) { fake_now_ns += d.count(); }

class EventQueueTest : public ::testing::Test {
protected:
    void queue_event(EventQueue& q, std::string text) { runtime::block_on(rt, q.queue_event(std::move(text))); }
    void queue_events(EventQueue& q, std::vector<std::string> texts) {
        runtime::block_on(rt, q.queue_events(std::move(texts)));
    }
    // The refusal lines' messages, in order.
    static std::vector<std::string> refusals(const logging::CapturedLines& log) {
        std::vector<std::string> out;
        for (const auto& m : log.messages())
            if (m.starts_with("Reached event queue memory boundary of ")) out.push_back(m);
        return out;
    }
    static std::string refusal_line(std::size_t max, std::size_t refused) {
        return "Reached event queue memory boundary of " + std::to_string(max) + "; " + std::to_string(refused) +
               " events refused since the last such line";
    }

    runtime::Runtime rt{runtime::RuntimeOptions{.worker_threads = 2}};
};

// Length 0 is not greater than 0: one event gets in, the next is refused.
TEST_F(EventQueueTest, MaximumZeroTakesOneEventThenRefuses) {
    logging::CapturedLines log;
    EventQueue q(0, fake_now);
    queue_event(q, "a");
    EXPECT_TRUE(refusals(log).empty());
    EXPECT_TRUE(log.has_message("Event queue has 1 events."));
    queue_event(q, "b");
    queue_events(q, {"c"});
    EXPECT_EQ(contents(rt, q), std::vector<std::string>{"a"});
    EXPECT_EQ(refusals(log), std::vector<std::string>{refusal_line(0, 1)}) << "the first refusal is told at once";
}

// Refusals are counted per event and told at most once a second, each line
// with the events refused since the one before.
TEST_F(EventQueueTest, RefusalLinesComeAtMostOnceASecondWithTheirCount) {
    logging::CapturedLines log;
    EventQueue q(0, fake_now);
    queue_event(q, "in");
    queue_event(q, "1");  // told at once
    queue_events(q, {"2", "3", "4"});
    queue_event(q, "5");
    advance(std::chrono::milliseconds(999));
    queue_event(q, "6");
    EXPECT_EQ(refusals(log).size(), 1u);
    advance(std::chrono::milliseconds(1));
    queue_event(q, "7");
    advance(std::chrono::seconds(5));
    queue_events(q, {"8", "9"});
    EXPECT_EQ(refusals(log), (std::vector<std::string>{refusal_line(0, 1), refusal_line(0, 6), refusal_line(0, 2)}));
    EXPECT_EQ(contents(rt, q), std::vector<std::string>{"in"});
}

// A full queue still takes one whole batch; once over, a batch is refused
// whole and the queue stays as it was.
TEST_F(EventQueueTest, BatchOvershootsTheMaximumThenEverythingIsRefused) {
    logging::CapturedLines log;
    EventQueue q(2, fake_now);
    queue_events(q, {"1", "2"});
    queue_events(q, {"3", "4", "5", "6", "7"});
    EXPECT_TRUE(log.has_message("Event queue has 7 events."));
    EXPECT_TRUE(refusals(log).empty());
    queue_event(q, "8");
    queue_events(q, {"9", "10"});
    EXPECT_EQ(contents(rt, q), (std::vector<std::string>{"1", "2", "3", "4", "5", "6", "7"}));
    EXPECT_EQ(refusals(log).size(), 1u);
    auto locked = runtime::block_on(rt, q.lock());
    locked.texts().pop_front(5);  // the reporting task took 5
    locked.unlock();
    queue_event(q, "11");
    EXPECT_EQ(contents(rt, q), (std::vector<std::string>{"6", "7", "11"}));
}

// Producers on many threads at once: every admitted text is kept once, each
// producer's texts in its own order, and admitted plus refused adds up.
TEST_F(EventQueueTest, ConcurrentProducersLoseNothingAdmittedAndCountEveryRefusal) {
    logging::CapturedLines log(logging::Level::error);
    constexpr int producers = 8, per_producer = 4000;
    constexpr std::size_t max = 10000;
    EventQueue q(max, fake_now);
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p)
        threads.emplace_back([&q, p] {
            for (int i = 0; i < per_producer; ++i)
                testing::block_on(q.queue_event(std::to_string(p) + ":" + std::to_string(i)));
        });
    for (auto& t : threads) t.join();
    advance(std::chrono::seconds(1));
    queue_events(q, {});  // lets the last count out without refusing more

    const auto kept = contents(rt, q);
    EXPECT_GT(kept.size(), max);
    EXPECT_LE(kept.size(), max + producers);
    std::vector<int> next(producers, 0);
    for (const auto& text : kept) {
        const int p = std::stoi(text.substr(0, text.find(':')));
        const int i = std::stoi(text.substr(text.find(':') + 1));
        EXPECT_EQ(i, next[p]) << text;
        next[p] = i + 1;
    }
    std::size_t refused = 0;
    for (const auto& line : refusals(log)) {
        const auto from = line.find("; ") + 2;
        refused += std::stoul(line.substr(from, line.find(' ', from) - from));
    }
    EXPECT_EQ(kept.size() + refused, static_cast<std::size_t>(producers * per_producer));
}

// Producers mark their copies in flags of their own threads, up to
// kProducerFlags of them, and in a shared count beyond: the second case
// has more producers than flags.
class EventQueueCopies : public EventQueueTest, public ::testing::WithParamInterface<std::pair<int, int>> {};

INSTANTIATE_TEST_SUITE_P(Producers, EventQueueCopies,
                         ::testing::Values(std::pair{6, 3000}, std::pair{static_cast<int>(kProducerFlags) + 6, 200}));

// Texts are copied into their places after the lock is released: a reader
// taking batches out meanwhile (as the reporting task does) gets every text
// whole, each producer's in order, across many blocks.
TEST_P(EventQueueCopies, TextsTakenWhileProducersCopyArriveWholeAndInOrder) {
    const auto [producers, per_producer] = GetParam();
    EventQueue q(1'000'000'000);
    auto text_of = [](int p, int i) {
        std::string t = std::to_string(p) + ":" + std::to_string(i) + ":";
        t.append(1500 + static_cast<std::size_t>(i % 7) * 100, static_cast<char>('a' + (p + i) % 26));
        return t;
    };
    std::atomic<int> running{producers};
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p)
        threads.emplace_back([&, p] {
            for (int i = 0; i < per_producer; ++i) q.queue_event_now(text_of(p, i));
            --running;
        });
    std::vector<std::string> taken;
    for (bool last = false; !last;) {
        last = running.load() == 0;
        auto locked = q.lock_now();
        for (auto& t : locked.texts().take_front(50)) taken.push_back(std::move(t));
        if (last && !locked.texts().empty()) last = false;
    }
    for (auto& t : threads) t.join();
    ASSERT_EQ(taken.size(), static_cast<std::size_t>(producers * per_producer));
    std::vector<int> next(producers, 0);
    for (const auto& text : taken) {
        const int p = std::stoi(text.substr(0, text.find(':')));
        const int i = next[p]++;
        ASSERT_EQ(text, text_of(p, i));
    }
}

// Refusals counted on many threads (more than there are counter slots)
// between two lines are all told, once, in the next line.
TEST_F(EventQueueTest, RefusalsOnManyThreadsAddUpInTheNextLine) {
    logging::CapturedLines log(logging::Level::error);
    EventQueue q(0, fake_now);
    queue_event(q, "in");
    EXPECT_TRUE(q.refuse_if_full());  // told at once
    constexpr int threads_count = 40, each = 50;
    std::vector<std::thread> threads;
    for (int t = 0; t < threads_count; ++t)
        threads.emplace_back([&q] {
            for (int i = 0; i < each; ++i) EXPECT_TRUE(q.refuse_if_full());
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(refusals(log).size(), 1u);
    advance(std::chrono::seconds(1));
    queue_events(q, {});
    advance(std::chrono::seconds(1));
    queue_events(q, {});  // nothing refused since: no line
    EXPECT_EQ(refusals(log),
              (std::vector<std::string>{refusal_line(0, 1), refusal_line(0, std::size_t{threads_count} * each)}));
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
    // Texts queued under the default maximum are judged by the new one as
    // soon as it is set, with nothing appended since.
    runtime::block_on(rt, event_queue()->queue_events({"a", "b"}));
    check(!runtime::block_on(rt, event_queue_over_limit()), "within the default maximum");
    check(set_event_queue_max_events(1).has_value(), "first set");
    auto again = set_event_queue_max_events(9);
    check(!again.has_value() && again.error() == 9, "second set refused");
    check(event_queue_max_events() == 1 && event_queue()->max_events() == 1, "maximum kept");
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
