#include "app/shutdown_handler.hpp"

#include <optional>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "logging/log.hpp"
#include "runtime/time.hpp"

namespace velder::app {
namespace {

namespace asio = boost::asio;
using types::TerminationStrategy;

// What ended the wait for a stop request.
struct StopSignal {
    bool from_service_manager = false;
    AgentResult received;                  // shutdown_received's result
    TerminationStrategy strategy = TerminationStrategy::Immediate;
};

// The two racers take references to select_shutdown_signal's own state: it
// ends the race (cancel_remaining) before that state goes away.
asio::awaitable<StopSignal> service_stop(ShutdownHandlerStrategy& strategy) {
    AgentResult received = co_await strategy.shutdown_received();
    co_return StopSignal{true, std::move(received), TerminationStrategy::Immediate};
}

asio::awaitable<StopSignal> termination_message(TerminationReceiver& termination) {
    std::optional<TerminationStrategy> message = co_await termination.recv();
    // Every sender gone counts as an immediate termination.
    co_return StopSignal{false, {}, message.value_or(TerminationStrategy::Immediate)};
}

}  // namespace

runtime::TaskHandle<AgentResult> start_shutdown_handler(const asio::any_io_executor& ex, SharedShutdownStrategy state,
                                                        TerminationStrategy stop_strategy,
                                                        TerminationReceiver termination,
                                                        FlushRequestSender flush_request,
                                                        FlushCompletionReceiver completion, StartPicker pick,
                                                        WorkloadStop workload) {
    VELDER_LOG_INFO(kShutdownLogTarget, "Starting shutdown handler.");
    return runtime::spawn(
        ex, select_shutdown_signal(std::move(state), stop_strategy, std::move(termination), std::move(flush_request),
                                   std::move(completion), std::move(pick), std::move(workload)));
}

asio::awaitable<AgentResult> select_shutdown_signal(SharedShutdownStrategy state, TerminationStrategy stop_strategy,
                                                    TerminationReceiver termination, FlushRequestSender flush_request,
                                                    FlushCompletionReceiver completion, StartPicker pick,
                                                    WorkloadStop workload) {
    // Nobody else takes this lock; it is held until the task ends.
    runtime::AsyncMutexGuard guard = co_await state->mutex.lock();
    ShutdownHandlerStrategy& locked = *state->strategy;

    std::optional<StopSignal> signal;
    {
        FairSelect<StopSignal> race(co_await asio::this_coro::executor, std::move(pick));
        race.add(service_stop(locked));
        race.add(termination_message(termination));
        auto ready = co_await race.next_ready();
        signal.emplace(std::move(ready.front().value));
        // The loser is abandoned: a stop that loses to /quit reports no StopPending.
        co_await race.cancel_remaining();
    }

    if (signal->from_service_manager) {
        if (!signal->received) co_return tl::unexpected(std::move(signal->received.error()));
        signal->strategy = stop_strategy;
    }
    co_return co_await run_shutdown_handler(signal->strategy, flush_request, completion, locked, std::move(workload));
}

asio::awaitable<void> drain_workload(WorkloadStop stop) {
    if (!stop.drain) co_return;
    const auto secs = [](std::chrono::milliseconds d) { return static_cast<double>(d.count()) / 1000.0; };
    VELDER_LOG_INFO(kShutdownLogTarget,
                    "Closing the workload listeners; requests under way have {} s to finish, tunnels are ended then.",
                    secs(stop.drain_time));
    stop.drain->stop();
    const bool drained = co_await stop.drain->wait_until_empty(runtime::Clock::now() + stop.drain_time);
    if (!drained) {
        VELDER_LOG_INFO(kShutdownLogTarget, "Ending the {} workload connections and tunnels still open.",
                        stop.drain->members());
    }
    // Also for a drain that emptied: a connection that comes up from here on
    // is closed before it is served.
    stop.drain->end();
    if (!drained && !co_await stop.drain->wait_until_empty(runtime::Clock::now() + stop.end_grace)) {
        VELDER_LOG_WARN(kShutdownLogTarget, "{} workload connections had not ended {} s after being ended.",
                        stop.drain->members(), secs(stop.end_grace));
    }
    VELDER_LOG_INFO(kShutdownLogTarget, "Workload traffic stopped.");
}

namespace {

// The flush's completion, or false when its channel closed first. Meanwhile
// each look that finds events sent since the last one reports the stop's
// progress; a report that fails is logged and the wait goes on (the flush
// matters more than the extra time).
asio::awaitable<bool> wait_for_flush(FlushCompletionReceiver& completion, ShutdownHandlerStrategy& locked_state,
                                     const WorkloadStop& stop) {
    if (!stop.flush_progress) co_return (co_await completion.recv()).has_value();
    std::uint64_t seen = stop.flush_progress();
    for (;;) {
        auto done = co_await runtime::until(completion.recv(), runtime::sleep_for(stop.progress_look));
        co_await runtime::throw_if_cancelled();
        if (done) co_return done->has_value();
        const std::uint64_t now = stop.flush_progress();
        if (now == seen) continue;
        seen = now;
        if (auto reported = co_await locked_state.stop_progress(); !reported)
            VELDER_LOG_WARN(kShutdownLogTarget, "Could not report the stop's progress: {}", reported.error().text);
    }
}

}  // namespace

asio::awaitable<AgentResult> run_shutdown_handler(TerminationStrategy /*strategy*/, FlushRequestSender& flush_request,
                                                  FlushCompletionReceiver& completion,
                                                  ShutdownHandlerStrategy& locked_state, WorkloadStop workload) {
    // Every request in this system is Immediate; nothing sends AwaitSigkill,
    // and it would get the same orderly flush.
    VELDER_LOG_INFO(kShutdownLogTarget, "Received shutdown request.");
    // Traffic that goes on would keep queueing events: it stops first, and
    // the flush sends what was queued by then.
    co_await drain_workload(workload);
    VELDER_LOG_INFO(kShutdownLogTarget, "Flushing events.");
    if (auto sent = co_await flush_request.send(FlushRequester::FromShutdownHandler); !sent)
        co_return agent_error(std::string(kFlushRequestClosed));
    if (!co_await wait_for_flush(completion, locked_state, workload))
        co_return agent_error(std::string(kFlushCompletionClosed));
    VELDER_LOG_INFO(kShutdownLogTarget, "Terminating now.");
    co_return co_await locked_state.on_exit();
}

}  // namespace velder::app
