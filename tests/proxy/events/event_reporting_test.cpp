// The event reporting task with a command-layer double: batching, backoff,
// flush hand-shakes, a busy queue lock and a paused process.
#include "proxy/events/event_reporting.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "controlplane/connection_status.hpp"
#include "proxy/events/event_test_support.hpp"
#include "logging/capture.hpp"
#include "testing/mock_control_plane_client.hpp"

namespace velder::proxy::test {
namespace {

using controlplane::CommandsError;
using testing::MockControlPlaneClient;
using testing::ReportEventsOutcome;

// Answers report_events from a script of outcomes (true: success), the last
// one repeating, and records every batch.
struct ScriptedReports {
    std::mutex m;
    std::vector<bool> script;
    std::vector<std::vector<std::string>> batches;

    std::vector<std::vector<std::string>> sent() {
        std::lock_guard lock(m);
        return batches;
    }
};

std::shared_ptr<MockControlPlaneClient> reporting_client(std::shared_ptr<ScriptedReports> s) {
    auto client = std::make_shared<MockControlPlaneClient>();
    client->expect_report_events().will([s](std::vector<std::string> events) -> ReportEventsOutcome {
        std::lock_guard lock(s->m);
        const std::size_t i = std::min(s->batches.size(), s->script.size() - 1);
        s->batches.push_back(std::move(events));
        if (s->script.at(i)) return {};
        return tl::unexpected(CommandsError::grpc_response_error("UNAVAILABLE: down"));
    });
    return client;
}

std::vector<std::string> events(std::size_t first, std::size_t n) {
    std::vector<std::string> out;
    for (std::size_t i = first; i < first + n; ++i) out.push_back(ReportingHarness::event(i));
    return out;
}

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

constexpr const char* kDispatchError =
    "Event dispatch error: Unable to log event: Korvel: Internal error occurred. gRPC status UNAVAILABLE: down.";

TEST(EventReporting, SendsBatchesOfFiftyBackToBackThenIdlesThirtySeconds) {
    logging::CapturedLines log;
    auto reports = std::make_shared<ScriptedReports>();
    reports->script = {true};
    ReportingHarness h(reporting_client(reports));
    h.queue_events(120);
    h.start();
    ASSERT_TRUE(eventually([&] { return h.waits->count() == 1; }));

    EXPECT_EQ(reports->sent(),
              (std::vector<std::vector<std::string>>{events(0, 50), events(50, 50), events(100, 20)}));
    EXPECT_EQ(h.waits->all(), std::vector<nanoseconds>{seconds(30)});
    const auto messages = log.messages();
    const std::vector<std::string> expected = {
        "Starting the event reporting thread",
        "Sending 50 events with 70 remaining.", "50 events sent successfully.",
        "Sending 50 events with 20 remaining.", "50 events sent successfully.",
        "Sending 20 events with 0 remaining.",  "20 events sent successfully.",
    };
    std::vector<std::string> info;
    for (const auto& m : messages)
        if (std::find(expected.begin(), expected.end(), m) != expected.end()) info.push_back(m);
    EXPECT_EQ(info, expected);
    EXPECT_TRUE(h.queued().empty());
}

// Waits of 1, 2, 4, 8, 16, 30, 30 s; each failed batch goes back behind the
// events queued before it, nothing is lost.
TEST(EventReporting, FailingControlPlaneBacksOffUpToThirtySeconds) {
    logging::CapturedLines log;
    auto reports = std::make_shared<ScriptedReports>();
    reports->script = {false};
    ReportingHarness h(reporting_client(reports));
    h.waits->instant = [](nanoseconds, std::size_t index) { return index < 7; };
    h.queue_events(60);
    h.start();
    ASSERT_TRUE(eventually([&] { return h.waits->count() == 8; }));

    EXPECT_EQ(h.waits->all(), (std::vector<nanoseconds>{seconds(1), seconds(2), seconds(4), seconds(8), seconds(16),
                                                         seconds(30), seconds(30), seconds(30)}));
    const auto sent = reports->sent();
    ASSERT_EQ(sent.size(), 8u);
    EXPECT_EQ(sent[0], events(0, 50));
    EXPECT_EQ(sent[1], concat(events(50, 10), events(0, 40)));
    // Each failed batch went back behind the rest, every event once, in order.
    EXPECT_EQ(h.queued(), concat(events(40, 20), events(0, 40)));
    EXPECT_EQ(count_of(log.messages(), kDispatchError), 8u);
}

// While the texts fill more than one block and no spare is kept, the
// reporting task maps one after its batch: the producers that reach the end
// of the last block find the next one instead of mapping it themselves.
TEST(EventReporting, KeepsASpareReadyWhileTheTextsFillMoreThanOneBlock) {
    std::shared_ptr<EventQueue> queue;
    std::mutex m;
    std::size_t calls = 0;
    std::optional<std::size_t> spares_at_third_call;
    auto client = std::make_shared<MockControlPlaneClient>();
    client->expect_report_events().will([&](std::vector<std::string>) -> ReportEventsOutcome {
        std::lock_guard lock(m);
        if (++calls == 3) spares_at_third_call = queue->lock_now().texts().spare_count();
        return {};
    });
    ReportingHarness h(client);
    queue = h.queue;
    {
        auto locked = h.queue->lock_now();
        const std::string text(1000, 'x');
        for (std::size_t i = 0; i < 2 * EventTexts::kBlockSize / 1004; ++i) locked.texts().push_back(text);
        ASSERT_EQ(locked.texts().spare_count(), 0u);
        ASSERT_TRUE(locked.texts().wants_spare());
    }
    h.start();
    ASSERT_TRUE(eventually([&] { return h.waits->count() == 1; }));
    std::lock_guard lock(m);
    // The front block still holds texts then: the spare is the one mapped.
    ASSERT_TRUE(spares_at_third_call.has_value());
    EXPECT_EQ(*spares_at_third_call, 1u);
    EXPECT_TRUE(h.queued().empty());
}

// The spares producers mapped in small pages are mapped again in large ones
// by the reporting task after its batches (never by the producers, for whom
// that can take milliseconds); the events go out as ever.
TEST(EventReporting, SparesInSmallPagesAreMappedAgainInLargeOnesAfterABatch) {
    auto reports = std::make_shared<ScriptedReports>();
    reports->script = {true};
    ReportingHarness h(reporting_client(reports));
    {
        auto locked = h.queue->lock_now();
        const std::string text(1000, 'x');
        for (std::size_t i = 0; i < 3 * EventTexts::kBlockSize / 1004; ++i) locked.texts().push_back(text);
        locked.texts().pop_front(locked.texts().size());
        ASSERT_TRUE(locked.texts().has_small_spare());
    }
    h.queue_events(120);
    h.start();
    ASSERT_TRUE(eventually([&] { return h.waits->count() == 1; }));
    EXPECT_EQ(reports->sent(),
              (std::vector<std::vector<std::string>>{events(0, 50), events(50, 50), events(100, 20)}));
    auto locked = h.queue->lock_now();
    EXPECT_FALSE(locked.texts().has_small_spare());
    EXPECT_GE(locked.texts().spare_count(), 2u);
}

// Fail, fail, a success with one event left, fail: the wait after the last
// failure is 1 s again.
TEST(EventReporting, AnySuccessResetsTheBackoff) {
    auto reports = std::make_shared<ScriptedReports>();
    reports->script = {false, false, true, false, true};
    ReportingHarness h(reporting_client(reports));
    h.waits->instant = [](nanoseconds d, std::size_t) { return d < seconds(30); };
    h.queue_events(51);
    h.start();
    ASSERT_TRUE(eventually([&] { return h.waits->count() == 4; }));
    EXPECT_EQ(h.waits->all(), (std::vector<nanoseconds>{seconds(1), seconds(2), seconds(1), seconds(30)}));
    EXPECT_EQ(reports->sent().size(), 5u);
    EXPECT_TRUE(h.queued().empty());
}

// A quiet queue keeps the 30 s rhythm; the event that brings the queue to a
// quarter of its bound (250 of 1000) ends the idle wait, and everything
// queued goes out back to back.
TEST(EventReporting, TheIdleWaitEndsWhenTheQueueReachesItsFillMark) {
    auto reports = std::make_shared<ScriptedReports>();
    reports->script = {true};
    ReportingHarness h(reporting_client(reports));
    ASSERT_EQ(h.queue->fill_mark(), 250u);
    h.start();
    ASSERT_TRUE(eventually([&] { return h.waits->count() == 1; }));
    h.queue_events(200);
    h.queue_events(49, 200);
    // Nothing ends the wait below the mark (a wait that ended would show).
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(h.waits->count(), 1u);
    EXPECT_TRUE(reports->sent().empty());

    h.queue_events(1, 249);
    ASSERT_TRUE(eventually([&] { return h.waits->count() == 2; }));
    const auto sent = reports->sent();
    ASSERT_EQ(sent.size(), 5u);
    EXPECT_EQ(sent.front(), events(0, 50));
    EXPECT_EQ(sent.back(), events(200, 50));
    EXPECT_TRUE(h.queued().empty());
    EXPECT_EQ(h.waits->all(), (std::vector<nanoseconds>{seconds(30), seconds(30)}));
}

// The control plane fails a batch, then the command channel reports it
// connected again: the backoff wait ends there, not at its 1 s (a wait that
// never ends here). A status other than connected leaves the wait as it is.
TEST(EventReporting, ABackoffWaitEndsWhenTheControlPlaneIsConnectedAgain) {
    auto reports = std::make_shared<ScriptedReports>();
    reports->script = {false, true};
    ReportingHarness h(reporting_client(reports));
    h.queue_events(10);
    h.start();
    ASSERT_TRUE(eventually([&] { return h.waits->count() == 1; }));
    EXPECT_EQ(h.waits->all(), std::vector<nanoseconds>{seconds(1)});
    controlplane::set_status_disconnected();
    controlplane::set_status_connecting();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(reports->sent().size(), 1u);

    controlplane::set_status_connected();
    ASSERT_TRUE(eventually([&] { return h.waits->count() == 2; }));
    EXPECT_EQ(reports->sent().size(), 2u);
    EXPECT_TRUE(h.queued().empty());
    EXPECT_EQ(h.waits->all(), (std::vector<nanoseconds>{seconds(1), seconds(30)}));
}

TEST(EventReporting, EndpointFlushEndsTheIdleWaitSendsEverythingAndGoesOn) {
    auto reports = std::make_shared<ScriptedReports>();
    reports->script = {true};
    ReportingHarness h(reporting_client(reports));
    h.start();
    ASSERT_TRUE(eventually([&] { return h.waits->count() == 1; }));
    h.queue_events(70);
    h.request_flush(FlushRequester::FromFlushEndpoint);

    ASSERT_TRUE(ReportingHarness::completed(*h.endpoint_done));
    EXPECT_EQ(reports->sent(), (std::vector<std::vector<std::string>>{events(0, 50), events(50, 20)}));
    ASSERT_TRUE(eventually([&] { return h.waits->count() == 2; })) << "idles again";
    EXPECT_FALSE(h.task.is_finished());
    EXPECT_FALSE(h.shutdown_done->try_recv().has_value());
    EXPECT_FALSE(h.endpoint_done->try_recv().has_value()) << "one completion per flush";
}

TEST(EventReporting, ShutdownFlushSendsEverythingAnswersAndEnds) {
    auto reports = std::make_shared<ScriptedReports>();
    reports->script = {true};
    ReportingHarness h(reporting_client(reports));
    h.queue_events(120);
    h.start();
    h.request_flush(FlushRequester::FromShutdownHandler);

    ASSERT_TRUE(ReportingHarness::completed(*h.shutdown_done));
    EXPECT_TRUE(runtime::block_on(h.rt, h.task.join()).has_value());
    EXPECT_EQ(reports->sent().size(), 3u);
    EXPECT_TRUE(h.queued().empty());
    EXPECT_FALSE(h.endpoint_done->try_recv().has_value());
}

// The stop does not wait for an unreachable control plane: what is left is
// logged, the shutdown handler is answered and the task ends.
// Starts the task with the control plane down, queues `n` events once it
// idles, asks for the shutdown flush and waits for the task to end.
void failed_shutdown_flush(ReportingHarness& h, std::size_t n) {
    h.start();
    ASSERT_TRUE(eventually([&] { return h.waits->count() == 1; }));
    h.queue_events(n);
    h.request_flush(FlushRequester::FromShutdownHandler);
    ASSERT_TRUE(ReportingHarness::completed(*h.shutdown_done));
    EXPECT_TRUE(runtime::block_on(h.rt, h.task.join()).has_value());
}

TEST(EventReporting, ShutdownFlushWithTheControlPlaneDownLogsWhatIsLeftAndEnds) {
    logging::CapturedLines log;
    auto reports = std::make_shared<ScriptedReports>();
    reports->script = {false};
    ReportingHarness h(reporting_client(reports));
    failed_shutdown_flush(h, 2);
    EXPECT_TRUE(log.has_message(kDispatchError));
    EXPECT_TRUE(log.has_message(R"(Unable to send all events. Events that could not be sent: {"n":0}, {"n":1})"));
    EXPECT_EQ(h.queued(), events(0, 2)) << "the failed batch stays queued";
    EXPECT_EQ(h.waits->count(), 1u) << "no backoff wait after the flush was answered";
}

// A full queue at a failed shutdown flush gives one bounded line: the start
// of the texts, cut at a text boundary or inside one, then how many were left
// out and the count.
TEST(EventReporting, FailedShutdownFlushLogsABoundedPartOfALongQueue) {
    logging::CapturedLines log;
    auto reports = std::make_shared<ScriptedReports>();
    reports->script = {false};
    ReportingHarness h(reporting_client(reports));
    failed_shutdown_flush(h, 5000);

    // The failed batch may be dropped at the queue's bound: the line tells of what is left.
    const std::vector<std::string> queued = h.queued();
    ASSERT_GT(queued.size(), 4000u);
    const std::string prefix = "Unable to send all events. Events that could not be sent: ";
    std::vector<std::string> lines;
    for (const auto& m : log.messages())
        if (m.starts_with(prefix)) lines.push_back(m.substr(prefix.size()));
    ASSERT_EQ(lines.size(), 1u);
    const std::string& line = lines[0];
    const std::string in_all = " more (" + std::to_string(queued.size()) + " in all)";
    ASSERT_TRUE(line.ends_with(in_all)) << line.substr(line.size() - std::min<std::size_t>(line.size(), 60));
    const auto dots = line.rfind("... and ");
    ASSERT_NE(dots, std::string::npos);
    const std::string shown = line.substr(0, dots);
    const std::size_t left_out = std::stoul(line.substr(dots + 8));
    EXPECT_LE(shown.size(), 4096u);
    EXPECT_GT(shown.size(), 4000u);
    std::string all;
    for (const auto& e : queued) all += (all.empty() ? "" : ", ") + e;
    EXPECT_TRUE(all.starts_with(shown));
    // The texts hold no commas: each separator starts one more text.
    const auto texts_shown = 1 + static_cast<std::size_t>(std::count(shown.begin(), shown.end(), ','));
    EXPECT_EQ(texts_shown + left_out, queued.size());
}

// A producer holding the lock as a cycle starts delays the cycle, it does
// not make it idle with the events still queued.
TEST(EventReporting, BusyQueueLockIsWaitedForNotSkipped) {
    logging::CapturedLines log;
    auto reports = std::make_shared<ScriptedReports>();
    reports->script = {true};
    ReportingHarness h(reporting_client(reports));
    h.queue_events(3);
    auto held = h.queue->lock_now();
    h.start();
    ASSERT_TRUE(eventually([&] { return log.has_message("Looking for events to send..."); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(h.waits->count(), 0u) << "no wait while the lock is held";
    held.unlock();

    ASSERT_TRUE(eventually([&] { return h.waits->count() == 1; }));
    EXPECT_EQ(reports->sent(), (std::vector<std::vector<std::string>>{events(0, 3)}));
    EXPECT_EQ(h.waits->all(), std::vector<nanoseconds>{seconds(30)});
    EXPECT_TRUE(h.queued().empty());
}

// Event `n`, with more than the number to copy.
std::string numbered_event(std::size_t n) {
    return "{\"n\":" + std::to_string(n) + ",\"p\":\"" + std::string(24, static_cast<char>('a' + n % 26)) + "\"}";
}

// Producers on many threads keep the queue's lock busy and the queue far
// from empty, never letting it grow past a high-water mark (a rate the
// reporter keeps up with). On real timers, the batches must follow each other
// without a pause until every event is reported, in each producer's order and
// unchanged, and none may be refused.
TEST(EventReporting, ContendedQueueLockNeverStallsTheReporter) {
    logging::CapturedLines log(logging::Level::info);
    constexpr std::size_t kProducers = 8;
    constexpr std::size_t kPerProducer = 25000;
    constexpr std::size_t kTotal = kProducers * kPerProducer;
    constexpr std::size_t kHighWater = 20000;
    constexpr std::size_t kStep = 100;  // events between two looks at the length
    constexpr auto kMaxGap = std::chrono::seconds(5);

    struct Delivery {
        std::atomic<std::size_t> events{0};
        std::atomic<std::int64_t> last_batch_at{0};
        // Read by the reporting task only: each producer's next number, and
        // the texts that arrived changed or out of their producer's order
        // (the batch is copied out of the queue while producers append).
        std::vector<std::size_t> next = std::vector<std::size_t>(kProducers, 0);
        std::size_t wrong = 0;
    };
    auto delivered = std::make_shared<Delivery>();
    const auto now_ticks = [] { return std::chrono::steady_clock::now().time_since_epoch().count(); };
    auto client = std::make_shared<MockControlPlaneClient>();
    client->expect_report_events().will([delivered, now_ticks](std::vector<std::string> batch) -> ReportEventsOutcome {
        for (const std::string& text : batch) {
            std::size_t n = 0;
            const auto [end, ec] = std::from_chars(text.data() + std::min<std::size_t>(5, text.size()),
                                                   text.data() + text.size(), n);
            if (ec != std::errc() || text != numbered_event(n) || n / kPerProducer >= kProducers ||
                delivered->next[n / kPerProducer]++ != n % kPerProducer)
                ++delivered->wrong;
        }
        delivered->events += batch.size();
        delivered->last_batch_at = now_ticks();
        return {};
    });

    ReportingHarness h(client);
    h.queue = std::make_shared<EventQueue>(kHighWater + kProducers * kStep + 1000);
    h.real_timers = true;
    std::atomic<bool> stop{false};
    std::vector<std::thread> producers;
    for (std::size_t p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (std::size_t i = 0; i < kPerProducer && !stop; ++i) {
                if (i % kStep == 0) {
                    while (!stop && h.queue->lock_now().texts().size() > kHighWater)
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                h.queue->queue_event_now(numbered_event(p * kPerProducer + i));
            }
        });
    }
    // A backlog before the task starts: it has events to send from its first cycle on.
    ASSERT_TRUE(eventually([&] { return h.queue->lock_now().texts().size() >= kHighWater / 2; }));
    delivered->last_batch_at = now_ticks();
    h.start();

    std::chrono::nanoseconds longest_gap{0};
    while (delivered->events < kTotal) {
        const auto gap = std::chrono::steady_clock::duration(now_ticks() - delivered->last_batch_at);
        longest_gap = std::max<std::chrono::nanoseconds>(longest_gap, gap);
        if (gap > kMaxGap) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stop = true;
    for (auto& t : producers) t.join();

    EXPECT_LE(longest_gap, kMaxGap) << "no batch for that long, with "
                                    << h.queue->lock_now().texts().size() << " events waiting";
    EXPECT_EQ(delivered->events, kTotal);
    EXPECT_EQ(delivered->wrong, 0u) << "texts changed or out of order";
    std::size_t refusal_lines = 0;
    for (const auto& m : log.messages()) refusal_lines += m.starts_with("Reached event queue memory boundary");
    EXPECT_EQ(refusal_lines, 0u);
}

// Traffic that queues events as fast as they go out (or faster) does not hold
// a flush back: the events queued when the request came are sent, in order,
// and the requester is answered while the producer goes on; the endpoint's
// flush leaves the task running, the shutdown flush ends it.
TEST(EventReporting, AFlushUnderSustainedTrafficSendsWhatWasQueuedAndAnswers) {
    for (const auto requester : {FlushRequester::FromFlushEndpoint, FlushRequester::FromShutdownHandler}) {
        auto reports = std::make_shared<ScriptedReports>();
        reports->script = {true};
        auto client = std::make_shared<MockControlPlaneClient>();
        client->expect_report_events().will([reports](std::vector<std::string> events) -> ReportEventsOutcome {
            // A control plane a little slower than the producer.
            std::this_thread::sleep_for(std::chrono::microseconds(500));
            std::lock_guard lock(reports->m);
            reports->batches.push_back(std::move(events));
            return {};
        });
        ReportingHarness h(client);
        h.queue = std::make_shared<EventQueue>(1000000);
        h.real_timers = true;
        std::atomic<bool> stop{false};
        std::size_t produced = 0;  // the producer's own
        std::atomic<std::size_t> queued{0};
        // A backlog first: the task sends from its first cycle on, without an idle wait.
        for (; produced < 1000; ++produced) h.queue->queue_event_now(ReportingHarness::event(produced));
        queued = produced;
        std::thread producer([&] {
            while (!stop) {
                for (int i = 0; i < 100; ++i) h.queue->queue_event_now(ReportingHarness::event(produced++));
                queued = produced;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        bool answered = false;
        std::size_t before_request = 0;
        {
            struct Joined {
                std::atomic<bool>& stop;
                std::thread& t;
                ~Joined() {
                    stop = true;
                    t.join();
                }
            } joined{stop, producer};
            h.start();
            ASSERT_TRUE(eventually([&] { return reports->sent().size() >= 20; }));
            before_request = queued;
            h.request_flush(requester);
            auto& done = requester == FlushRequester::FromShutdownHandler ? *h.shutdown_done : *h.endpoint_done;
            answered = eventually([&] { return done.try_recv().has_value(); }, std::chrono::seconds(30));
        }
        ASSERT_TRUE(answered) << "no answer while events keep coming";

        std::vector<std::string> sent;
        for (const auto& batch : reports->sent()) sent.insert(sent.end(), batch.begin(), batch.end());
        ASSERT_GE(sent.size(), before_request);
        EXPECT_EQ(std::vector<std::string>(sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(before_request)),
                  events(0, before_request));
        if (requester == FlushRequester::FromShutdownHandler) {
            EXPECT_TRUE(runtime::block_on(h.rt, h.task.join()).has_value());
        } else {
            EXPECT_FALSE(h.task.is_finished());
        }
    }
}

// After a pause every cycle first waits up to 2 s for news of the connection.
TEST(EventReporting, PausedProcessWaitsForAConnectionChange) {
    {
        logging::CapturedLines log;
        auto reports = std::make_shared<ScriptedReports>();
        reports->script = {true};
        ReportingHarness h(reporting_client(reports), [] { return true; });
        h.waits->instant = [](nanoseconds d, std::size_t) { return d == seconds(2); };
        h.start();
        ASSERT_TRUE(eventually([&] { return h.waits->count() == 2; }));
        EXPECT_EQ(h.waits->all(), (std::vector<nanoseconds>{seconds(2), seconds(30)}));
        EXPECT_TRUE(
            log.has_message("Connection to Korvel Cloud broken. Waiting for connection to be reestablished."));
        EXPECT_TRUE(log.has_message("Connection to Korvel Cloud took too long to reestablish and timed out."));
    }
    logging::CapturedLines log;
    auto reports = std::make_shared<ScriptedReports>();
    reports->script = {true};
    ReportingHarness h(reporting_client(reports), [] { return true; });
    h.queue_events(1);
    h.start();
    ASSERT_TRUE(eventually([&] { return h.waits->count() == 1; }));
    controlplane::set_status_connected();
    ASSERT_TRUE(eventually([&] { return h.waits->count() == 2; }));
    EXPECT_EQ(h.waits->all(), (std::vector<nanoseconds>{seconds(2), seconds(30)}));
    EXPECT_EQ(reports->sent().size(), 1u);
    EXPECT_FALSE(log.has_message("Connection to Korvel Cloud took too long to reestablish and timed out."));
}

// Once nobody can ask for a flush any more, each wait logs the closed
// channel and then lasts its full time instead of ending at once.
TEST(EventReporting, ClosedFlushChannelStillWaitsBetweenCycles) {
    logging::CapturedLines log;
    auto reports = std::make_shared<ScriptedReports>();
    reports->script = {true};
    ReportingHarness h(reporting_client(reports));
    h.start();
    h.flush.reset();
    ASSERT_TRUE(eventually(
        [&] { return log.has_message("Couldn't read flush-events command. Channel is closed."); }));
    ASSERT_TRUE(eventually([&] {
        const auto w = h.waits->all();
        return !w.empty() && w.back() == seconds(30);
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(count_of(log.messages(), "Couldn't read flush-events command. Channel is closed."), 1u);
    EXPECT_FALSE(h.task.is_finished());
}

}  // namespace
}  // namespace velder::proxy::test
