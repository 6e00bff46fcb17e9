#pragma once
// Tasks: independent coroutines on the runtime, each with its own id.
//
//   TaskHandle<int> h = spawn(ex, compute());   // ex: any executor of the runtime
//   TaskResult<int> r = co_await h.join();      // value, or TaskError (failed / cancelled)
//   h.abort();                                  // cancel: pending timers and sockets abort
//
// A task runs on its own strand; every resumption of its coroutine, on
// whichever worker thread, sees its id through current_task_id(). An exception
// escaping the task becomes a failed result carrying the exception's text; it
// never reaches the worker thread. Dropping the handle detaches the task: it
// keeps running and its result is discarded.
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <tl/expected.hpp>

#include "runtime/task_executor.hpp"
#include "runtime/task_id.hpp"
#include "runtime/wait_list.hpp"

namespace velder::runtime {

// Why a task produced no value.
struct TaskError {
    enum class Kind { failed, cancelled };
    Kind kind = Kind::failed;
    TaskId id = 0;
    std::string message;  // the escaping exception's text; empty when cancelled

    bool is_cancelled() const noexcept { return kind == Kind::cancelled; }
    bool is_failed() const noexcept { return kind == Kind::failed; }
    // "task 7 panicked with message \"boom\"" or "task 7 was cancelled".
    std::string to_string() const;

    bool operator==(const TaskError&) const = default;
};

template <class T>
using TaskResult = tl::expected<T, TaskError>;

namespace detail {

// The text of the exception being handled (for a failed result).
std::string current_exception_text();

template <class T>
struct TaskState : std::enable_shared_from_this<TaskState<T>> {
    explicit TaskState(TaskId task_id) : id(task_id), joiners(m) {}

    const TaskId id;
    boost::asio::any_io_executor executor;  // the task's strand
    boost::asio::cancellation_signal signal;
    std::mutex m;
    WaitList<> joiners;
    bool finished = false;
    bool abort_requested = false;
    bool taken = false;
    std::optional<TaskResult<T>> result;
    std::function<void(TaskId)> on_done;  // set before the task starts (task sets)

    void finish(TaskResult<T> r) {
        std::function<void(TaskId)> done;
        {
            std::lock_guard lock(m);
            result = std::move(r);
            finished = true;
            joiners.wake_all();
            done = std::move(on_done);
        }
        if (done) done(id);
    }

    void abort() {
        {
            std::lock_guard lock(m);
            if (finished || abort_requested) return;
            abort_requested = true;
        }
        // Cancellation is emitted on the task's own strand, never concurrently
        // with its code.
        boost::asio::post(executor, [self = this->shared_from_this()]() {
            {
                std::lock_guard lock(self->m);
                if (self->finished) return;
            }
            self->signal.emit(boost::asio::cancellation_type::terminal);
        });
    }

    bool is_aborted() {
        std::lock_guard lock(m);
        return abort_requested;
    }

    // Moves the result out; called once the task has finished.
    TaskResult<T> take() {
        std::lock_guard lock(m);
        if (taken) return tl::unexpected(TaskError{TaskError::Kind::failed, id, "task result already taken"});
        taken = true;
        return std::move(*result);
    }
};

template <class T>
boost::asio::awaitable<void> run_task(std::shared_ptr<TaskState<T>> state, boost::asio::awaitable<T> body) {
    std::optional<TaskResult<T>> result;
    if (state->is_aborted()) {
        result.emplace(tl::unexpected(TaskError{TaskError::Kind::cancelled, state->id, {}}));
    } else {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(body);
                result.emplace();
            } else {
                result.emplace(co_await std::move(body));
            }
        } catch (...) {
            // Whatever a cancelled task throws on its way out counts as cancellation.
            if (state->is_aborted()) {
                result.emplace(tl::unexpected(TaskError{TaskError::Kind::cancelled, state->id, {}}));
            } else {
                result.emplace(tl::unexpected(TaskError{TaskError::Kind::failed, state->id, current_exception_text()}));
            }
        }
    }
    state->finish(std::move(*result));
}

// Where a new task runs: a strand of its own, or the strand of the spawning
// task (`ex` is that task's executor).
enum class TaskStrand : std::uint8_t { own, shared };

template <class T>
std::shared_ptr<TaskState<T>> start_task(const boost::asio::any_io_executor& ex, boost::asio::awaitable<T> body,
                                         std::function<void(TaskId)> on_done = {},
                                         TaskStrand strand = TaskStrand::own) {
    auto state = std::make_shared<TaskState<T>>(next_task_id());
    state->executor = strand == TaskStrand::own ? make_task_executor(ex, state->id)
                                                : task_executor_on_strand_of(ex, state->id);
    state->on_done = std::move(on_done);
    // Started through a post so that the task never runs inline inside spawn()
    // (the spawner may hold a lock the task needs).
    boost::asio::post(state->executor, [state, body = std::move(body)]() mutable {
        boost::asio::co_spawn(state->executor, run_task<T>(state, std::move(body)),
                              boost::asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr) {
                                  // run_task lets nothing escape; holding `state` keeps the
                                  // signal alive for as long as the coroutine may use it.
                              }));
    });
    return state;
}

}  // namespace detail

template <class T>
class TaskHandle {
public:
    TaskHandle() = default;
    explicit TaskHandle(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}

    bool valid() const noexcept { return state_ != nullptr; }
    TaskId id() const noexcept { return state_ ? state_->id : 0; }

    bool is_finished() const {
        std::lock_guard lock(state_->m);
        return state_->finished;
    }

    // Requests cancellation: the task's pending operation completes with
    // operation_aborted and the result becomes `cancelled` (unless the task
    // had already finished). Returns at once.
    void abort() const {
        if (state_) state_->abort();
    }

    // Waits for the task to end and gives its result. Join a task once; a
    // second join gives a failed result. Cancelling the joiner only stops the
    // wait: the task keeps running.
    boost::asio::awaitable<TaskResult<T>> join() {
        auto state = state_;
        co_await state->joiners.wait([&state](auto&) { return state->finished; });
        co_return state->take();
    }

    // Lets the task run on without anybody waiting for it.
    void detach() noexcept { state_.reset(); }

private:
    std::shared_ptr<detail::TaskState<T>> state_;
};

// Starts `body` as a new task on the io_context (or thread pool) behind `ex`.
// `ex` may be any executor of it, including a task's own executor: the new
// task gets its own strand and id.
template <class T>
TaskHandle<T> spawn(const boost::asio::any_io_executor& ex, boost::asio::awaitable<T> body) {
    return TaskHandle<T>(detail::start_task<T>(ex, std::move(body)));
}

// Starts `body` as a new task (its own id, its own cancellation) on the
// strand of `ex`, the executor of a running task: the two never run at the
// same time, as with a strand nested in the spawner's, without every
// resumption passing through two strands.
template <class T>
TaskHandle<T> spawn_on_strand_of(const boost::asio::any_io_executor& ex, boost::asio::awaitable<T> body) {
    return TaskHandle<T>(detail::start_task<T>(ex, std::move(body), {}, detail::TaskStrand::shared));
}

}  // namespace velder::runtime
