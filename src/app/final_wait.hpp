#pragma once
// The agent body's last step: one wait over everything start-up left
// running. Which outcomes end the agent:
//
//   shutdown handler     always, with the task's own result (a task failure as an error)
//   token refresh        the task failed or was cancelled      (a normal end: branch off)
//   listener set         the next listener task failed or was cancelled (normal end or empty set: off)
//   event reporting      the task failed or was cancelled      (normal end: off)
//   root-store refresh   the task failed or was cancelled      (normal end: off)
//   registration         the task failed or was cancelled      (normal end: off)
//   steering             always (it only ends with an error)
//   metrics server       an error                              (success: off)
//   metrics collector    an error                              (success: off)
//   service server       always, with its own result
//
// On each wake-up the branches with an outcome are visited in this order,
// cyclically from a random starting branch; the first that ends the agent
// wins. A branch switched off keeps running; nothing is cancelled until the
// wait ends. Then the listener tasks are cancelled, the four operations stop
// where they are, and the task handles are released without cancelling
// their tasks.
#include <boost/asio/awaitable.hpp>

#include "app/agent_error.hpp"
#include "app/fair_select.hpp"
#include "runtime/select.hpp"
#include "runtime/task.hpp"
#include "runtime/task_set.hpp"

namespace velder::app {

struct FinalWaitBranches {
    // A handle that is not valid stands for a task that has not been built
    // yet: its branch never completes.
    runtime::TaskHandle<AgentResult> shutdown_handler;
    runtime::TaskHandle<void> token_refresh;
    runtime::TaskSet<void> listeners;
    runtime::TaskHandle<void> event_reporting;
    runtime::TaskHandle<void> root_store_refresh;
    runtime::TaskHandle<void> registration;
    // Operations the wait drives itself; pending_forever() for one that does
    // not exist.
    boost::asio::awaitable<AgentResult> steering;
    boost::asio::awaitable<AgentResult> metrics_server;
    boost::asio::awaitable<AgentResult> metrics_collector;
    boost::asio::awaitable<AgentResult> service_server;
};

// An operation that never completes (until the wait ends and cancels it).
inline boost::asio::awaitable<AgentResult> pending_forever() { return runtime::never<AgentResult>(); }

// The body's result: the winning branch's. `pick` chooses the starting
// branch of each visit (random_start in production).
boost::asio::awaitable<AgentResult> final_wait(FinalWaitBranches branches, StartPicker pick);

}  // namespace velder::app
