#include "runtime/task_executor.hpp"

#include <boost/asio/thread_pool.hpp>

namespace velder::runtime {

namespace asio = boost::asio;

namespace detail {
namespace {

using IoExecutor = asio::io_context::executor_type;
using PoolExecutor = asio::thread_pool::executor_type;

// The io_context or thread-pool executor underneath `ex`, when it is one of the
// executors this kit hands out; empty otherwise.
template <class Base>
std::optional<Base> base_of(const asio::any_io_executor& ex) {
    if (auto* b = ex.target<Base>()) return *b;
    if (auto* t = ex.target<TaskExecutor<asio::strand<Base>>>()) return t->plain_strand().get_inner_executor();
    return std::nullopt;
}

// The strand a task's executor runs on, without the outstanding work that a
// coroutine's executor may carry (a task's own executor does not track it).
template <class Base>
std::optional<asio::strand<Base>> task_strand_of(const asio::any_io_executor& ex) {
    using Tracked = std::decay_t<decltype(asio::prefer(std::declval<Base>(), asio::execution::outstanding_work.tracked))>;
    if (auto* t = ex.target<TaskExecutor<asio::strand<Base>>>()) return t->plain_strand();
    if (auto* t = ex.target<TaskExecutor<asio::strand<Tracked>>>()) return t->plain_strand();
    return std::nullopt;
}

}  // namespace

asio::any_io_executor task_executor_on_strand_of(const asio::any_io_executor& ex, std::optional<TaskId> id) {
    if (auto io = task_strand_of<IoExecutor>(ex)) return TaskExecutor(std::move(*io), id);
    if (auto pool = task_strand_of<PoolExecutor>(ex)) return TaskExecutor(std::move(*pool), id);
    return TaskExecutor(asio::make_strand(ex), id);
}

asio::any_io_executor make_task_executor(const asio::any_io_executor& ex, std::optional<TaskId> id) {
    if (auto io = base_of<IoExecutor>(ex)) return TaskExecutor(asio::make_strand(*io), id);
    if (auto pool = base_of<PoolExecutor>(ex)) return TaskExecutor(asio::make_strand(*pool), id);
    // Some other executor: a strand over it still serialises the task.
    return TaskExecutor(asio::make_strand(ex), id);
}

}  // namespace detail

asio::any_io_executor fresh_strand(const asio::any_io_executor& ex) {
    if (auto io = detail::base_of<detail::IoExecutor>(ex)) return asio::make_strand(*io);
    if (auto pool = detail::base_of<detail::PoolExecutor>(ex)) return asio::make_strand(*pool);
    return asio::make_strand(ex);
}

}  // namespace velder::runtime
