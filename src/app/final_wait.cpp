#include "app/final_wait.hpp"

#include <optional>
#include <string>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "runtime/task_id.hpp"

namespace velder::app {
namespace {

namespace asio = boost::asio;

// A branch's verdict: empty switches the branch off, a value ends the agent.
using Verdict = std::optional<AgentResult>;

Verdict ends_on_failure(const runtime::TaskResult<void>& r) {
    if (r) return std::nullopt;
    return AgentResult(tl::unexpect, agent_error_from(r.error()));
}

asio::awaitable<Verdict> task_branch(runtime::TaskHandle<void> task) {
    if (!task.valid()) co_return co_await runtime::never<Verdict>();
    auto r = co_await task.join();
    co_return ends_on_failure(r);
}

asio::awaitable<Verdict> shutdown_branch(runtime::TaskHandle<AgentResult> task) {
    if (!task.valid()) co_return co_await runtime::never<Verdict>();
    auto r = co_await task.join();
    if (!r) co_return AgentResult(tl::unexpect, agent_error_from(r.error()));
    co_return std::move(*r);
}

// Once one listener has ended without failing, the branch is off: later
// failures of other listeners are not observed. `listeners` is by reference
// (a task set cannot be copied): final_wait owns it and ends the select, and
// with it this branch, before it returns.
asio::awaitable<Verdict> listener_branch(runtime::TaskSet<void>& listeners) {
    auto done = co_await listeners.join_next();
    if (!done) co_return std::nullopt;
    co_return ends_on_failure(done->result);
}

// An operation that throws is treated like a task that panicked.
asio::awaitable<AgentResult> contained(asio::awaitable<AgentResult> op, const char* name) {
    try {
        co_return co_await std::move(op);
    } catch (const std::exception& e) {
        co_return agent_error(std::string(name) + " panicked with message \"" + e.what() + "\"");
    } catch (...) {
        co_return agent_error(std::string(name) + " panicked");
    }
}

asio::awaitable<Verdict> always_ends(asio::awaitable<AgentResult> op, const char* name) {
    co_return co_await contained(std::move(op), name);
}

asio::awaitable<Verdict> ends_on_error(asio::awaitable<AgentResult> op, const char* name) {
    AgentResult r = co_await contained(std::move(op), name);
    if (r) co_return std::nullopt;
    co_return std::move(r);
}

}  // namespace

asio::awaitable<AgentResult> final_wait(FinalWaitBranches b, StartPicker pick) {
    std::optional<AgentResult> result;
    {
        FairSelect<Verdict> wait(co_await asio::this_coro::executor, std::move(pick));
        wait.add(shutdown_branch(std::move(b.shutdown_handler)));
        wait.add(task_branch(std::move(b.token_refresh)));
        wait.add(listener_branch(b.listeners));
        wait.add(task_branch(std::move(b.event_reporting)));
        wait.add(task_branch(std::move(b.root_store_refresh)));
        wait.add(task_branch(std::move(b.registration)));
        wait.add(always_ends(std::move(b.steering), "steering"));
        wait.add(ends_on_error(std::move(b.metrics_server), "metrics server"));
        wait.add(ends_on_error(std::move(b.metrics_collector), "metrics collector"));
        wait.add(always_ends(std::move(b.service_server), "service server"));

        while (!result) {
            auto ready = co_await wait.next_ready();
            // Cannot happen: the shutdown handler and service server
            // branches only go off by ending the wait.
            if (ready.empty()) {
                result.emplace(agent_error("every branch of the final wait ended"));
                break;
            }
            for (auto& event : ready) {
                if (event.value) {
                    result.emplace(std::move(*event.value));
                    break;
                }
            }
        }

        // Listener sockets close first; then the operations stop where they
        // are. Task branches only stop waiting: their tasks run on until the
        // runtime is taken down.
        b.listeners.abort_all();
        co_await wait.cancel_remaining();
    }
    co_return std::move(*result);
}

}  // namespace velder::app
