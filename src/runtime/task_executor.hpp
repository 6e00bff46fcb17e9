#pragma once
// The executor every runtime task runs on: a strand of the runtime (so the
// task's code and its cancellation never run on two threads at once) that
// sets the task id for the duration of every function it runs. Because the
// wrapper is type-erased into `any_io_executor`, ordinary awaitable code, timers
// and sockets created from `co_await asio::this_coro::executor` keep working and
// every resumption of the coroutine sees its id through current_task_id().
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/strand.hpp>

#include "runtime/task_id.hpp"

namespace velder::runtime {

template <class Inner>
class TaskExecutor {
public:
    TaskExecutor(Inner inner, std::optional<TaskId> id) noexcept : inner_(std::move(inner)), id_(id) {}
    TaskExecutor(const TaskExecutor&) noexcept = default;
    TaskExecutor(TaskExecutor&&) noexcept = default;
    TaskExecutor& operator=(const TaskExecutor&) noexcept = default;
    TaskExecutor& operator=(TaskExecutor&&) noexcept = default;

    template <class F>
    void execute(F&& f) const {
        inner_.execute([id = id_, fn = std::forward<F>(f)]() mutable {
            TaskIdScope scope(id);
            std::move(fn)();
        });
    }

    template <class Property>
        requires boost::asio::can_query<const Inner&, const Property&>::value
    decltype(auto) query(const Property& p) const noexcept(
        boost::asio::is_nothrow_query<const Inner&, const Property&>::value) {
        return boost::asio::query(inner_, p);
    }

    template <class Property>
        requires boost::asio::can_require<const Inner&, const Property&>::value
    auto require(const Property& p) const {
        using Next = std::decay_t<decltype(boost::asio::require(inner_, p))>;
        return TaskExecutor<Next>(boost::asio::require(inner_, p), id_);
    }

    template <class Property>
        requires boost::asio::can_prefer<const Inner&, const Property&>::value
    auto prefer(const Property& p) const {
        using Next = std::decay_t<decltype(boost::asio::prefer(inner_, p))>;
        return TaskExecutor<Next>(boost::asio::prefer(inner_, p), id_);
    }

    friend bool operator==(const TaskExecutor& a, const TaskExecutor& b) noexcept {
        return a.inner_ == b.inner_ && a.id_ == b.id_;
    }
    friend bool operator!=(const TaskExecutor& a, const TaskExecutor& b) noexcept { return !(a == b); }

    std::optional<TaskId> task_id() const noexcept { return id_; }
    const Inner& inner() const noexcept { return inner_; }

private:
    Inner inner_;
    std::optional<TaskId> id_;
};

// A new strand on the io_context (or thread pool) behind `ex`, for state that
// several tasks share (a gRPC channel, a connection). Taken from the context
// rather than nested in `ex`: a task's own executor is a strand too, and a
// strand inside it would tie the shared state to that one task.
boost::asio::any_io_executor fresh_strand(const boost::asio::any_io_executor& ex);

namespace detail {

// A fresh strand on the io_context (or thread pool) behind `ex`, wrapped so that
// its functions run under `id`. Going back to the context avoids nesting a new
// task inside the strand of the task that spawned it.
boost::asio::any_io_executor make_task_executor(const boost::asio::any_io_executor& ex,
                                                std::optional<TaskId> id);

// The strand of `ex` (a task's executor) wrapped so that its functions run
// under `id`; for another executor, a strand nested in it.
boost::asio::any_io_executor task_executor_on_strand_of(const boost::asio::any_io_executor& ex,
                                                        std::optional<TaskId> id);

}  // namespace detail
}  // namespace velder::runtime
