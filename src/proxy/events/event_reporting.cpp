#include "proxy/events/event_reporting.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "controlplane/connection_status.hpp"
#include "controlplane/pause_detection.hpp"
#include "logging/log.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "runtime/time.hpp"

namespace velder::proxy {

namespace asio = boost::asio;

namespace {

constexpr const char* kTarget = kEventSendingLogTarget;

// At most this much of the queued texts goes into the line logged when a
// flush fails: the queue may hold up to 170000 of them.
constexpr std::size_t kMaxUnsentTextBytes = 4096;

// The largest buffers the batch keeps between batches: fifty texts of a few
// kilobytes each fit.
constexpr std::size_t kKeptBatchBytes = 512 * 1024;

// The texts joined with ", ", cut at kMaxUnsentTextBytes (at a character
// boundary, marked "..."), then how many were left out and the count.
std::string unsent_texts(const EventTexts& texts) {
    std::string out;
    std::size_t shown = 0;
    bool cut = false;
    for (const std::string_view t : texts) {
        const std::string_view separator = shown == 0 ? "" : ", ";
        const std::size_t room = kMaxUnsentTextBytes - std::min(kMaxUnsentTextBytes, out.size() + separator.size());
        std::string_view part = t;
        if (part.size() > room) {
            part = part.substr(0, room);
            while (!part.empty() && (static_cast<unsigned char>(t[part.size()]) & 0xC0) == 0x80)
                part.remove_suffix(1);
            cut = true;
        }
        if (cut && part.empty()) break;
        out += separator;
        out += part;
        ++shown;
        if (cut) break;
    }
    if (!cut) return out;
    out += "...";
    if (shown < texts.size()) out += " and " + std::to_string(texts.size() - shown) + " more";
    out += " (" + std::to_string(texts.size()) + " in all)";
    return out;
}

std::atomic<std::uint64_t> reported_total{0};

// Ends when the command channel reports the control plane connected, by a
// change that `status` has not seen yet.
asio::awaitable<void> connected_again(runtime::WatchReceiver<controlplane::CloudConnectionStatus> status) {
    for (;;) {
        if (!co_await status.changed()) co_await runtime::never<void>();
        if (status.borrow() == controlplane::CloudConnectionStatus::Connected) co_return;
    }
}

asio::awaitable<void> queue_filled(std::shared_ptr<EventQueue> queue) { co_await queue->filled().notified(); }

}  // namespace

std::uint64_t events_reported_total() noexcept { return reported_total.load(std::memory_order_relaxed); }

types::Backoff event_reporting_backoff() noexcept {
    return types::Backoff::start(types::Delay::from_secs(1), types::Delay::from_secs(30), 2);
}

EventReporter::EventReporter(std::shared_ptr<controlplane::ControlPlaneClient> client, FlushRequestReceiver requests,
                             FlushCompletionSender shutdown_completion, FlushCompletionSender endpoint_completion,
                             EventReportingSettings settings)
    : client_(std::move(client)),
      requests_(std::move(requests)),
      shutdown_completion_(std::move(shutdown_completion)),
      endpoint_completion_(std::move(endpoint_completion)),
      settings_(std::move(settings)) {
    if (!settings_.queue) settings_.queue = event_queue();
}

asio::awaitable<void> EventReporter::sleep(std::chrono::nanoseconds d) {
    if (settings_.sleep) {
        co_await settings_.sleep(d);
    } else {
        co_await runtime::sleep_for(d);
    }
}

asio::awaitable<void> EventReporter::sleep_or(std::chrono::nanoseconds d, EarlyEnd early) {
    if (!early) {
        co_await sleep(d);
        co_return;
    }
    (void)co_await runtime::until(early(), sleep(d));
}

// The op's value when it completed, even if the timer completed as well:
// a value taken off a queue must not be lost to the race.
template <class T>
asio::awaitable<std::optional<T>> EventReporter::until_timer(asio::awaitable<T> op, std::chrono::nanoseconds d) {
    auto value = co_await runtime::until(std::move(op), sleep(d));
    // The race ends only the waits: a task that was aborted meanwhile stops here.
    co_await runtime::throw_if_cancelled();
    co_return value;
}

asio::awaitable<bool> EventReporter::wait_for_control_plane_connection() {
    // Subscribed before the wait: a change from here on counts.
    auto status = controlplane::subscribe_connection_status();
    auto changed = co_await until_timer(status.changed(), kControlPlaneConnectionWait);
    co_return !changed.has_value();
}

asio::awaitable<void> EventReporter::receive_flush_events_command(std::chrono::nanoseconds wait, EarlyEnd early) {
    auto received = co_await runtime::until(requests_.recv(), sleep_or(wait, early));
    // The race ends only the waits: a task that was aborted meanwhile stops here.
    co_await runtime::throw_if_cancelled();
    co_await take_received(std::move(received), wait, std::move(early));
}

asio::awaitable<void> EventReporter::take_received(std::optional<std::optional<FlushRequester>> received,
                                                   std::chrono::nanoseconds wait, EarlyEnd early) {
    if (!received) co_return;
    if (*received) {
        co_await begin_flush(**received);
        co_return;
    }
    VELDER_LOG_ERROR(kTarget, "Couldn't read flush-events command. Channel is closed.");
    // Nobody can ask for a flush any more (the agent is ending): wait out
    // the time instead of cycling without pause.
    co_await sleep_or(wait, std::move(early));
    co_await runtime::throw_if_cancelled();
}

asio::awaitable<bool> EventReporter::sleep_quietly(std::chrono::nanoseconds d) {
    if (!settings_.sleep) co_return co_await runtime::sleep_for_quietly(d);
    try {
        co_await settings_.sleep(d);
        co_return true;
    } catch (const boost::system::system_error& e) {
        if (e.code() != asio::error::operation_aborted) throw;
        co_return false;
    }
}

asio::awaitable<void> EventReporter::wait_for_work(std::chrono::nanoseconds wait) {
    // Raced without exceptions: the two that lose are cancelled at every
    // wait, and a wait follows nearly every batch while the queue stays
    // below its fill mark.
    auto ex = co_await asio::this_coro::executor;
    auto [order, received_error, received, filled_error, filled, slept_error, slept] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, requests_.recv_quietly(), asio::deferred),
            asio::co_spawn(ex, settings_.queue->filled().notified_quietly(), asio::deferred),
            asio::co_spawn(ex, sleep_quietly(wait), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)filled;
    (void)slept;
    // The race ends only the waits: a task that was aborted meanwhile stops here.
    co_await runtime::throw_if_cancelled();
    const std::exception_ptr errors[] = {received_error, filled_error, slept_error};
    if (errors[order[0]]) std::rethrow_exception(errors[order[0]]);
    // A request taken off the queue counts even when it lost the race.
    co_await take_received(std::move(received), wait, [q = settings_.queue] { return queue_filled(q); });
}

asio::awaitable<void> EventReporter::take_flush_request_now() {
    // A closed queue is met, and logged, by the next wait.
    if (auto request = requests_.try_recv()) co_await begin_flush(*request);
}

asio::awaitable<void> EventReporter::begin_flush(FlushRequester requester) {
    pending_ = requester;
    auto locked = co_await settings_.queue->lock();
    flush_left_ = locked.texts().size();
}

asio::awaitable<bool> EventReporter::queue_has_events() {
    auto locked = co_await settings_.queue->lock();
    co_return !locked.texts().empty();
}

asio::awaitable<void> EventReporter::map_large_block() {
    const auto now = std::chrono::steady_clock::now();
    if (large_block_failed_ && now - *large_block_failed_ < kIdleSpareRelease) co_return;
    std::optional<EventTexts::Room> room;
    if (runtime::Runtime::current() != nullptr) {
        auto mapped = co_await runtime::spawn_blocking([] { return EventTexts::large_room(); });
        if (mapped) room.emplace(std::move(*mapped));
    } else {
        try {
            room.emplace(EventTexts::large_room());
        } catch (const std::bad_alloc&) {
        }
    }
    if (!room) {
        // The producers' blocks in small pages serve as before.
        large_block_failed_ = now;
        co_return;
    }
    large_block_failed_.reset();
    settings_.queue->take_large_block(std::move(*room));
}

asio::awaitable<EventReporter::CycleResult> EventReporter::cycle(std::size_t limit) {
    const bool paused = settings_.pause_detected ? settings_.pause_detected() : controlplane::pause_detected();
    if (paused) {
        VELDER_LOG_INFO(kTarget, "Connection to Korvel Cloud broken. Waiting for connection to be reestablished.");
        if (co_await wait_for_control_plane_connection())
            VELDER_LOG_WARN(kTarget, "Connection to Korvel Cloud took too long to reestablish and timed out.");
    }
    VELDER_LOG_DEBUG(kTarget, "Looking for events to send...");

    controlplane::EventBatchFrame& batch = batch_;
    std::size_t remaining = 0;
    std::size_t n = 0;
    std::size_t bytes = 0;
    {
        // Waited for, not skipped: producers hold the lock only for moments,
        // and a skipped cycle would leave the queue unattended for the whole
        // idle wait while it fills up.
        auto locked = settings_.queue->lock_now();
        auto& texts = locked.texts();
        settings_.queue->release_idle_blocks(locked, std::chrono::steady_clock::now());
        if (texts.empty() || limit == 0) co_return CycleResult{true, texts.size(), {}, 0};
        n = std::min({limit, kEventBatchSize, texts.size()});
        auto it = texts.begin();
        for (std::size_t i = 0; i < n; ++i, ++it) {
            taking_[i] = {*it, it.form() == EventTextForm::canonical};
            bytes += taking_[i].text.size();
        }
    }
    // Copied once, straight into the request's frame, with the lock let go:
    // producers only append behind these texts, and only this task takes
    // texts off the queue, so they stay where they are until popped below.
    // A copy of a whole batch under the lock (tens of kilobytes) made the
    // producers that came meanwhile sleep in the kernel.
    batch.start(n, bytes);
    for (std::size_t i = 0; i < n; ++i) batch.add(taking_[i].text, taking_[i].canonical);
    bool remap = false;
    {
        auto locked = settings_.queue->lock_now();
        auto& texts = locked.texts();
        texts.pop_front(n);
        remaining = texts.size();
        // A spare in small pages is replaced by one in large pages; and
        // while the texts fill more than one block, one spare is kept ready,
        // so that the producers that reach the end of a block together find
        // the next one instead of mapping it on a worker (milliseconds
        // under some hypervisors).
        remap = texts.has_small_spare() || texts.wants_spare();
    }
    VELDER_LOG_INFO(kTarget, "Sending {} events with {} remaining.", batch.size(), remaining);

    // The batch stays here while it is sent: nothing lost when sending fails.
    auto sent = co_await client_->report_event_batch(batch);
    if (remap) co_await map_large_block();
    const std::size_t taken = batch.size();
    if (sent) {
        VELDER_LOG_INFO(kTarget, "{} events sent successfully.", taken);
        reported_total.fetch_add(taken, std::memory_order_relaxed);
        // Buffers of the usual size stay for the next batch; a rare large one goes.
        batch.shrink(kKeptBatchBytes);
        co_return CycleResult{true, remaining, {}, taken};
    }
    // Back at the end, behind whatever was queued meanwhile; the bound may drop it.
    settings_.queue->queue_batch_now(batch);
    batch.shrink(kKeptBatchBytes);
    co_return CycleResult{false, 0, "Unable to log event: " + sent.error().display()};
}

asio::awaitable<bool> EventReporter::complete_flush() {
    const FlushRequester requester = *pending_;
    if (requester == FlushRequester::FromShutdownHandler) {
        if (!co_await shutdown_completion_.send(FlushCompleted{}))
            VELDER_LOG_ERROR(kTarget, "Couldn't notify the shutdown handler of the event flush. Channel is closed.");
        co_return true;
    }
    // Reporting goes on without the endpoint: a later shutdown still needs it.
    if (!co_await endpoint_completion_.send(FlushCompleted{}))
        VELDER_LOG_WARN(kTarget, "Couldn't notify the flush-events endpoint of the event flush. Channel is closed.");
    pending_.reset();
    co_return false;
}

asio::awaitable<void> EventReporter::run() {
    VELDER_LOG_INFO(kTarget, "Starting the event reporting thread");
    backoff_ = event_reporting_backoff();
    for (;;) {
        // Between batches too: with traffic queueing events as fast as they
        // go out, the queue would never leave room for a wait.
        co_await take_flush_request_now();
        // Subscribed before the batch goes out: a reconnect while it is under
        // way, or failing, ends the backoff wait that follows.
        auto status = controlplane::subscribe_connection_status();
        CycleResult result = co_await cycle(pending_ ? flush_left_ : kEventBatchSize);
        if (result.ok) {
            backoff_.reset();
            if (pending_) {
                flush_left_ -= std::min(flush_left_, result.sent);
                // Done once what was queued at the request has gone, or the
                // queue ran empty before (the bound dropped some of it).
                if (flush_left_ > 0 && result.remaining > 0) continue;
                if (co_await complete_flush()) co_return;
            }
            if (result.remaining > 0) continue;
            // An append that reached the fill mark while the batch was out
            // left its signal, which would end the wait at once: the next
            // cycle starts without it (a flush request waiting meanwhile is
            // taken at its start). Busy with a small fill mark, this is
            // every cycle, and a wait ended costs far more than the send.
            if (settings_.queue->filled().try_take()) continue;
            // Also ended by the queue reaching its fill mark: under load the
            // bound would otherwise refuse events during the wait.
            co_await wait_for_work(kEventIdleWait);
            continue;
        }

        VELDER_LOG_ERROR(kTarget, "Event dispatch error: {}", result.error);
        if (pending_) {
            std::string unsent;
            {
                auto locked = co_await settings_.queue->lock();
                if (!locked.texts().empty()) unsent = unsent_texts(locked.texts());
            }
            if (!unsent.empty())
                VELDER_LOG_ERROR(kTarget, "Unable to send all events. Events that could not be sent: {}", unsent);
            // Answered anyway: a stop must not wait for an unreachable control plane.
            if (co_await complete_flush()) co_return;
        }
        // Also ended by the control plane being back: the queue fills while
        // the backoff runs on.
        co_await receive_flush_events_command(backoff_.current.to_chrono(),
                                              [s = &status] { return connected_again(*s); });
        types::next_backoff_delay(backoff_);
    }
}

asio::awaitable<void> run_event_reporting(std::shared_ptr<EventReporter> reporter) { co_await reporter->run(); }

runtime::TaskHandle<void> start_event_reporting(const asio::any_io_executor& ex,
                                                std::shared_ptr<controlplane::ControlPlaneClient> client,
                                                FlushRequestReceiver requests,
                                                FlushCompletionSender shutdown_completion,
                                                FlushCompletionSender endpoint_completion,
                                                EventReportingSettings settings) {
    auto reporter = std::make_shared<EventReporter>(std::move(client), std::move(requests),
                                                    std::move(shutdown_completion), std::move(endpoint_completion),
                                                    std::move(settings));
    return runtime::spawn(ex, run_event_reporting(std::move(reporter)));
}

}  // namespace velder::proxy
