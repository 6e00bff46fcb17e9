#pragma once
// The shutdown handler: turns the first stop request (a service Stop or a
// /quit) into the end of the workload's traffic, a flush of the queued
// events, the final service report and its own end, which ends the agent.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "app/agent_channels.hpp"
#include "app/agent_error.hpp"
#include "app/fair_select.hpp"
#include "app/shutdown_handler_strategy.hpp"
#include "proxy/connections/workload_drain.hpp"
#include "runtime/task.hpp"
#include "types/enums.hpp"

namespace velder::app {

inline constexpr std::string_view kShutdownLogTarget = "korvel_velder::shutdown_handling";
inline constexpr std::string_view kFlushCompletionClosed = "notification channel for event flush completion is closed";
inline constexpr std::string_view kFlushRequestClosed =
    "unable to request an event flush: the event reporting task is gone";

// Requests under way get this long to finish once a stop has closed the
// listeners: a proxied request normally takes well under a second, and the
// whole stop (this, the end grace and the flush) stays well inside the
// service manager's stop time-out.
inline constexpr std::chrono::seconds kWorkloadDrainTime{5};
// After the drain time, how long the connections and tunnels that were
// ended get to unwind before the events are flushed all the same.
inline constexpr std::chrono::seconds kWorkloadEndGrace{2};

// How often a stop looks at its flush's progress while it waits for it.
// Each look that finds events sent since the last asks the service manager
// for its stop wait hint again from now (30 s): a long flush that goes on
// is not ended, while one that sends nothing for that long still is.
inline constexpr std::chrono::seconds kStopProgressLook{3};

// What a stop does to the workload's traffic before the flush, and how it
// follows the flush.
struct WorkloadStop {
    std::shared_ptr<proxy::WorkloadDrain> drain;  // none: there is no traffic to stop
    std::chrono::milliseconds drain_time = kWorkloadDrainTime;
    std::chrono::milliseconds end_grace = kWorkloadEndGrace;
    // The events sent so far, ever growing; none: the stop asks for no more time.
    std::function<std::uint64_t()> flush_progress = {};
    std::chrono::milliseconds progress_look = kStopProgressLook;
};

// Closes the listeners and lets the connections finish what they have begun
// (stop()), waits until they have gone or the drain time is up, then ends
// whatever is left (end()) and gives it the end grace to go. From its return
// on, no request is answered: every event of an answered request is queued.
boost::asio::awaitable<void> drain_workload(WorkloadStop stop);

// Logs "Starting shutdown handler." and spawns select_shutdown_signal on
// `ex`. `stop_strategy` applies to a stop from the service manager.
runtime::TaskHandle<AgentResult> start_shutdown_handler(
    const boost::asio::any_io_executor& ex, SharedShutdownStrategy state, types::TerminationStrategy stop_strategy,
    TerminationReceiver termination, FlushRequestSender flush_request, FlushCompletionReceiver completion,
    StartPicker pick = random_start, WorkloadStop workload = {});

// The task: holds the state's lock throughout, waits for whichever comes
// first of shutdown_received and a termination message (a closed
// termination channel counts as Immediate), then runs the shutdown. An
// error from shutdown_received ends it at once, silently.
boost::asio::awaitable<AgentResult> select_shutdown_signal(
    SharedShutdownStrategy state, types::TerminationStrategy stop_strategy, TerminationReceiver termination,
    FlushRequestSender flush_request, FlushCompletionReceiver completion, StartPicker pick, WorkloadStop workload = {});

// "Received shutdown request.", the workload's drain, "Flushing events.",
// one flush request, its completion (no time limit; stop_progress while
// events go out), "Terminating now.", on_exit. By reference: the caller owns the channels and the locked state
// and co_awaits this at once.
boost::asio::awaitable<AgentResult> run_shutdown_handler(types::TerminationStrategy strategy,
                                                         FlushRequestSender& flush_request,
                                                         FlushCompletionReceiver& completion,
                                                         ShutdownHandlerStrategy& locked_state,
                                                         WorkloadStop workload = {});

}  // namespace velder::app
