#pragma once
// The event reporting task: moves the queued access events to the control
// plane in batches of at most 50, puts a failed batch back at the end of the
// queue, backs off while sending fails (1, 2, 4, ... 30 s) and otherwise looks
// at the queue every 30 s. A flush request ends the current wait, or is
// noticed between two batches, and makes the task send the events queued
// when it noticed the request (not those queued since: traffic that goes
// on must not hold the answer back) before it answers the requester; after
// answering the shutdown handler the task ends.
//
// Two more things end a wait early, so that no event is refused by the
// queue's bound while the control plane can take it: the idle wait ends
// when the queue reaches its fill mark (EventQueue::fill_mark(), a quarter
// of its maximum), and a backoff wait ends when the command channel reports
// the control plane connected again.
//
//   auto task = start_event_reporting(ex, client, std::move(flush_rx),
//                                     std::move(shutdown_done_tx), std::move(endpoint_done_tx));
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "controlplane/control_plane_client.hpp"
#include "proxy/events/event_flush.hpp"
#include "proxy/events/event_queue.hpp"
#include "runtime/task.hpp"
#include "types/backoff.hpp"

namespace velder::proxy {

inline constexpr std::size_t kEventBatchSize = 50;
inline constexpr std::chrono::seconds kEventIdleWait{30};
inline constexpr std::chrono::seconds kControlPlaneConnectionWait{2};

// 1 s, doubling up to 30 s; back to 1 s after any cycle that did not fail.
types::Backoff event_reporting_backoff() noexcept;

struct EventReportingSettings {
    // Empty: the process-wide queue.
    std::shared_ptr<EventQueue> queue;
    // Empty: controlplane::pause_detected.
    std::function<bool()> pause_detected;
    // The timer of every wait (idle, backoff, connection); empty:
    // runtime::sleep_for. Tests put a recorder here.
    std::function<boost::asio::awaitable<void>(std::chrono::nanoseconds)> sleep;
};

class EventReporter {
public:
    EventReporter(std::shared_ptr<controlplane::ControlPlaneClient> client, FlushRequestReceiver requests,
                  FlushCompletionSender shutdown_completion, FlushCompletionSender endpoint_completion,
                  EventReportingSettings settings);
    EventReporter(const EventReporter&) = delete;
    EventReporter& operator=(const EventReporter&) = delete;

    // Reporting cycles until a shutdown flush has been answered.
    boost::asio::awaitable<void> run();

    // Waits for the next change of the connection status or 2 s, whichever
    // comes first; true when the time ran out.
    boost::asio::awaitable<bool> wait_for_control_plane_connection();
    // Waits for a flush request or the end of `wait`, or until `early`
    // completes when one is given; a request becomes the pending flush,
    // replacing any pending one, and the events queued now are what it
    // sends. A request taken off the queue is never dropped, even when the
    // time ran out meanwhile.
    using EarlyEnd = std::function<boost::asio::awaitable<void>()>;
    boost::asio::awaitable<void> receive_flush_events_command(std::chrono::nanoseconds wait, EarlyEnd early = {});
    // The same for a request already waiting, without waiting.
    boost::asio::awaitable<void> take_flush_request_now();
    boost::asio::awaitable<bool> queue_has_events();

private:
    struct CycleResult {
        bool ok = true;
        std::size_t remaining = 0;  // after a success
        std::string error;          // after a failure
        std::size_t sent = 0;       // after a success
    };

    // Sends at most `limit` events (and at most a batch).
    boost::asio::awaitable<CycleResult> cycle(std::size_t limit);
    boost::asio::awaitable<void> begin_flush(FlushRequester requester);
    // Answers the pending requester; true when the task is to end.
    boost::asio::awaitable<bool> complete_flush();
    boost::asio::awaitable<void> sleep(std::chrono::nanoseconds d);
    // The same; false instead of an exception when cancelled.
    boost::asio::awaitable<bool> sleep_quietly(std::chrono::nanoseconds d);
    // The idle wait: a flush request (taken as receive_flush_events_command
    // takes it), the queue reaching its fill mark, or the end of `wait`.
    boost::asio::awaitable<void> wait_for_work(std::chrono::nanoseconds wait);
    // What a wait received: nothing (it ended otherwise), a request (the
    // pending flush from now on), or the end of the requests (logged, then
    // the rest of `wait` or `early`).
    boost::asio::awaitable<void> take_received(std::optional<std::optional<FlushRequester>> received,
                                               std::chrono::nanoseconds wait, EarlyEnd early);
    // The end of `d`, or of `early` first.
    boost::asio::awaitable<void> sleep_or(std::chrono::nanoseconds d, EarlyEnd early);
    // A block in large pages in the place of a spare in small ones
    // (EventTexts::has_small_spare), mapped on the blocking pool when
    // there is a runtime: the mapping can take milliseconds.
    boost::asio::awaitable<void> map_large_block();
    template <class T>
    boost::asio::awaitable<std::optional<T>> until_timer(boost::asio::awaitable<T> op, std::chrono::nanoseconds d);

    std::shared_ptr<controlplane::ControlPlaneClient> client_;
    FlushRequestReceiver requests_;
    FlushCompletionSender shutdown_completion_;
    FlushCompletionSender endpoint_completion_;
    EventReportingSettings settings_;
    // The batch out, laid out as its request; its buffers are kept for the
    // next one.
    controlplane::EventBatchFrame batch_;
    // Where the next batch's texts lie in the queue, noted under its lock.
    struct TakenText {
        std::string_view text;
        bool canonical = false;
    };
    std::array<TakenText, kEventBatchSize> taking_{};
    std::optional<FlushRequester> pending_;
    // Of the events queued when the pending flush was noticed, those not sent yet.
    std::size_t flush_left_ = 0;
    types::Backoff backoff_ = event_reporting_backoff();
    // When a block in large pages last failed to map: no new try for a while.
    std::optional<std::chrono::steady_clock::time_point> large_block_failed_;
};

boost::asio::awaitable<void> run_event_reporting(std::shared_ptr<EventReporter> reporter);

// Events every reporting task of the process has sent so far: a stop under
// way reads its flush's progress from it.
std::uint64_t events_reported_total() noexcept;

// Spawns run_event_reporting on `ex` over the process-wide queue (unless the
// settings name another) and gives the task's handle. The task ends only
// after answering a shutdown flush.
runtime::TaskHandle<void> start_event_reporting(const boost::asio::any_io_executor& ex,
                                                std::shared_ptr<controlplane::ControlPlaneClient> client,
                                                FlushRequestReceiver requests,
                                                FlushCompletionSender shutdown_completion,
                                                FlushCompletionSender endpoint_completion,
                                                EventReportingSettings settings = {});

}  // namespace velder::proxy
