#pragma once
// The executor every runtime task runs on: a strand of the runtime (so the
// task's code and its cancellation never run on two threads at once) that
// sets the task id for the duration of every function it runs. Because the
// wrapper is type-erased into `any_io_executor`, ordinary awaitable code, timers
// and sockets created from `co_await asio::this_coro::executor` keep working and
// every resumption of the coroutine sees its id through current_task_id().
//
// Asio converts the executor into an `any_io_executor` at every asynchronous
// operation (the handler's work guard prefers outstanding_work.tracked), and
// keeps it in place only when it is as small as a shared_ptr and a pointer;
// anything larger costs an allocation per conversion. So the strand and the
// id live in one immutable core per task, and the executor is a pointer to
// that core plus the underlying executor carrying the properties asked for
// (blocking, relationship, tracked work, allocator). Each function is handed
// to the core's strand seen through that executor, exactly as a strand over
// it would schedule it.
#include <memory>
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

namespace detail {

// `ex` with the default properties (possibly blocking, untracked, fork, the
// standard allocator): what the task's core holds, whatever its executors
// asked for since. For a strand, the same queue.
template <class Ex>
auto plain(const Ex& ex) {
    return boost::asio::prefer(ex, boost::asio::execution::blocking.possibly,
                               boost::asio::execution::outstanding_work.untracked,
                               boost::asio::execution::relationship.fork, boost::asio::execution::allocator);
}

template <class Ex>
using plain_executor_t = decltype(plain(std::declval<const Ex&>()));

// Requiring it of a strand over `From` gives a strand over `executor`, with
// the same queue: a strand's own require/prefer keep its queue, and this is
// the one property that sets the whole inner executor at once.
template <class From, class To>
struct with_inner_executor {
    // Asio asks it of the strand first, then of the executor inside.
    template <class T>
    static constexpr bool is_applicable_property_v = boost::asio::execution::is_executor<T>::value;
    static constexpr bool is_requirable = true;
    static constexpr bool is_preferable = false;

    To executor;

    friend To require(const From&, const with_inner_executor& p) noexcept { return p.executor; }
};

template <class Plain>
struct TaskCore {
    boost::asio::strand<Plain> strand;
    std::optional<TaskId> id;
};

}  // namespace detail

// `Inner` is the strand the task's functions run on, `asio::strand<Base>`.
template <class Inner>
class TaskExecutor {
    using Base = typename Inner::inner_executor_type;
    using Plain = detail::plain_executor_t<Base>;
    using Core = detail::TaskCore<Plain>;

public:
    TaskExecutor(const Inner& inner, std::optional<TaskId> id)
        : core_(std::make_shared<const Core>(Core{detail::plain(inner), id})), base_(inner.get_inner_executor()) {}
    TaskExecutor(const TaskExecutor&) noexcept = default;
    TaskExecutor(TaskExecutor&&) noexcept = default;
    TaskExecutor& operator=(const TaskExecutor&) noexcept = default;
    TaskExecutor& operator=(TaskExecutor&&) noexcept = default;

    template <class F>
    void execute(F&& f) const {
        inner().execute([id = core_->id, fn = std::forward<F>(f)]() mutable {
            TaskIdScope scope(id);
            std::move(fn)();
        });
    }

    template <class Property>
        requires boost::asio::can_query<const Base&, const Property&>::value
    decltype(auto) query(const Property& p) const noexcept(
        boost::asio::is_nothrow_query<const Base&, const Property&>::value) {
        return boost::asio::query(base_, p);
    }

    template <class Property>
        requires boost::asio::can_require<const Base&, const Property&>::value
    auto require(const Property& p) const {
        return with_base(boost::asio::require(base_, p));
    }

    template <class Property>
        requires boost::asio::can_prefer<const Base&, const Property&>::value
    auto prefer(const Property& p) const {
        return with_base(boost::asio::prefer(base_, p));
    }

    // As for strands, the same queue is the same executor, whatever the
    // properties (of one type) that it was asked for; and the same task.
    friend bool operator==(const TaskExecutor& a, const TaskExecutor& b) noexcept {
        return a.core_ == b.core_ || (a.core_->strand == b.core_->strand && a.core_->id == b.core_->id);
    }
    friend bool operator!=(const TaskExecutor& a, const TaskExecutor& b) noexcept { return !(a == b); }

    std::optional<TaskId> task_id() const noexcept { return core_->id; }
    // The strand with this executor's properties.
    Inner inner() const noexcept {
        return boost::asio::require(core_->strand, detail::with_inner_executor<Plain, Base>{base_});
    }
    // The strand with the default properties (untracked, possibly blocking).
    const boost::asio::strand<Plain>& plain_strand() const noexcept { return core_->strand; }

private:
    template <class>
    friend class TaskExecutor;

    TaskExecutor(std::shared_ptr<const Core> core, Base base) noexcept : core_(std::move(core)), base_(std::move(base)) {}

    template <class NextBase>
    TaskExecutor<boost::asio::strand<std::decay_t<NextBase>>> with_base(NextBase&& next) const noexcept {
        using Next = TaskExecutor<boost::asio::strand<std::decay_t<NextBase>>>;
        static_assert(std::is_same_v<typename Next::Core, Core>, "a property changed the task's core");
        return Next(core_, std::forward<NextBase>(next));
    }

    std::shared_ptr<const Core> core_;
    Base base_;
};

// Every conversion to `any_io_executor` (one per asynchronous operation)
// keeps a task's executor in place, without an allocation. (A thread pool's
// executor is twice the size of an io_context's: the rare task on a pool
// still pays one.)
static_assert(sizeof(TaskExecutor<boost::asio::strand<boost::asio::io_context::executor_type>>) <=
                  sizeof(boost::asio::any_io_executor::object_type) &&
              alignof(TaskExecutor<boost::asio::strand<boost::asio::io_context::executor_type>>) <=
                  alignof(boost::asio::any_io_executor::object_type));
static_assert(std::is_nothrow_copy_constructible_v<
              TaskExecutor<boost::asio::strand<boost::asio::io_context::executor_type>>>);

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
