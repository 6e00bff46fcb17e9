#pragma once
// The shutdown handler: turns the first stop request (a service Stop or a
// /quit) into a flush of the queued events, the final service report and
// its own end, which ends the agent.
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "app/agent_channels.hpp"
#include "app/agent_error.hpp"
#include "app/fair_select.hpp"
#include "app/shutdown_handler_strategy.hpp"
#include "runtime/task.hpp"
#include "types/enums.hpp"

namespace velder::app {

inline constexpr std::string_view kShutdownLogTarget = "korvel_velder::shutdown_handling";
inline constexpr std::string_view kFlushCompletionClosed = "notification channel for event flush completion is closed";
inline constexpr std::string_view kFlushRequestClosed =
    "unable to request an event flush: the event reporting task is gone";

// Logs "Starting shutdown handler." and spawns select_shutdown_signal on
// `ex`. `stop_strategy` applies to a stop from the service manager.
runtime::TaskHandle<AgentResult> start_shutdown_handler(const boost::asio::any_io_executor& ex,
                                                        SharedShutdownStrategy state,
                                                        types::TerminationStrategy stop_strategy,
                                                        TerminationReceiver termination,
                                                        FlushRequestSender flush_request,
                                                        FlushCompletionReceiver completion,
                                                        StartPicker pick = random_start);

// The task: holds the state's lock throughout, waits for whichever comes
// first of shutdown_received and a termination message (a closed
// termination channel counts as Immediate), then runs the shutdown. An
// error from shutdown_received ends it at once, silently.
boost::asio::awaitable<AgentResult> select_shutdown_signal(SharedShutdownStrategy state,
                                                           types::TerminationStrategy stop_strategy,
                                                           TerminationReceiver termination,
                                                           FlushRequestSender flush_request,
                                                           FlushCompletionReceiver completion,
                                                           StartPicker pick);

// "Received shutdown request.", "Flushing events.", one flush request,
// its completion (no time limit), "Terminating now.", on_exit. By reference:
// the caller owns the channels and the locked state and co_awaits this at once.
boost::asio::awaitable<AgentResult> run_shutdown_handler(types::TerminationStrategy strategy,
                                                         FlushRequestSender& flush_request,
                                                         FlushCompletionReceiver& completion,
                                                         ShutdownHandlerStrategy& locked_state);

}  // namespace velder::app
