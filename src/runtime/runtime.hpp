#pragma once
// The runtime: one io_context per worker thread, plus a separate blocking pool
// for work that would stall a worker (file loads, processes).
//
// Work stays on the worker it started on: a task spawned from another task
// runs on the same io_context, and so do the timers and sockets it opens.
// That keeps a connection's handlers on one thread, without a wake-up of
// another thread at every step. Independent work is spread: every accepted
// connection goes to the next worker in turn (next_connection_executor()),
// and every task spawned through Runtime::spawn too (next_executor()).
// block_on's body runs on the first worker, and with it what the agent does
// on its own (control-plane calls, event reports, timers). By default that
// worker comes on top of one per processor and serves no connection: the
// agent's own calls are not queued behind the workloads' traffic, and while
// it waits it takes no processor from them. With a count given, the first
// worker is left out of the connections from four workers on. State shared
// between workers still needs its locks or a strand: a strand of one worker
// can be posted to from any other.
//
//   Runtime rt;                                       // the agent's worker, then one per processor
//   int v = block_on(rt, body());                     // run a coroutine to completion
//   auto r = co_await spawn_blocking([] { return load(); });  // TaskResult<R>
//
// Destroying the runtime stops the workers, waits for running blocking jobs
// to return and drops every task that is still suspended (their coroutines
// are unwound without being resumed). Never destroy it from one of its own
// threads.
//
// Coroutine rules of this code base (clang-16 with libstdc++, Boost 1.81):
// - A lambda coroutine keeps its captures in the lambda object: that object
//   must outlive the coroutine (name it; never spawn `[&]{...}()` directly).
// - Public coroutines take their parameters by value: a reference parameter
//   is only as good as the caller's object, which may be gone by the first
//   resumption. Where a reference is safe, a comment says why.
// - asio::co_spawn with a handler builds T() on failure: T must be default
//   constructible there (spawn() here has no such limit).
// - any_completion_handler recurses on move assignment.
// - with_timeout hands back whatever the operation returns when it is
//   cancelled: an operation that turns its own cancellation into an error
//   value must rethrow operation_aborted, or the time-out looks like that
//   error.
// - A worker runs its handlers one at a time: a handler that blocks (waits for
//   a future, sleeps, reads a file) stalls every connection of that worker.
//   Blocking work goes to spawn_blocking.
// - A coroutine may resume on another worker thread, and clang can keep a
//   thread_local's address across the suspension: never read a thread_local
//   from a coroutine body or a function inlined into one (go through a
//   function marked [[gnu::noinline]]: at -O3 a function of the same file is
//   inlined as readily as an inline one; tests/source checks this). Asio's
//   frame recycling is off for that reason
//   (cmake/dependencies.cmake).
// Named variables instead of temporaries built inside a co_await, and no
// co_await inside a condition, are kept as house style: g++ 12 miscompiled
// both, and the code reads no worse for them.
#include <atomic>
#include <cstddef>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/task.hpp"
#include "runtime/task_executor.hpp"
#include "runtime/task_id.hpp"

namespace velder::runtime {

struct RuntimeOptions {
    // 0: one per processor the process may run on (its affinity), and the
    // agent's own before them.
    std::size_t worker_threads = 0;
    std::size_t blocking_threads = 0;  // 0: a default sized for jobs that wait a long time
};

class Runtime {
public:
    explicit Runtime(RuntimeOptions options = {});
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // A plain executor of the next worker's io_context, in turn (code posted
    // to it runs outside any task).
    boost::asio::any_io_executor executor() { return next_executor(); }
    boost::asio::any_io_executor next_executor();
    // The worker for the next accepted connection (see above).
    boost::asio::any_io_executor next_connection_executor();
    // The first worker's executor (block_on's body runs there).
    boost::asio::any_io_executor first_executor();
    // The first worker's io_context.
    boost::asio::io_context& io_context() noexcept;
    std::size_t worker_count() const noexcept { return workers_.size(); }
    boost::asio::thread_pool& blocking_pool() noexcept { return blocking_; }

    template <class T>
    TaskHandle<T> spawn(boost::asio::awaitable<T> body) {
        return runtime::spawn(executor(), std::move(body));
    }

    // The most recently built runtime that still exists (used by the free
    // spawn_blocking); null when there is none.
    static Runtime* current() noexcept;

private:
    struct Worker;
    static void work(boost::asio::io_context& context);
    void shut_down() noexcept;

    std::vector<std::unique_ptr<Worker>> workers_;
    std::atomic<std::size_t> next_worker_{0};
    std::atomic<std::size_t> next_connection_worker_{0};
    bool first_serves_connections_ = true;
    boost::asio::thread_pool blocking_;
    std::vector<std::thread> blocking_threads_;
    Runtime* previous_ = nullptr;
};

namespace detail {
// Gives the calling thread's cache of freed blocks (jemalloc's thread cache)
// back to the shared arenas. A thread's cache is trimmed only as the thread
// allocates again: a worker whose connections have gone, or a blocking
// thread between jobs, would otherwise hold the blocks of its last burst, and
// with them the pages of every slab they sit in. Does nothing in a process
// without jemalloc (the sanitizer builds).
void release_thread_cache() noexcept;
}  // namespace detail

// The executor for the next accepted connection of the runtime that runs
// `ex` (see Runtime::next_connection_executor); `ex` itself when no runtime
// runs it.
boost::asio::any_io_executor spread_executor(const boost::asio::any_io_executor& ex);

// Runs `f()` on `pool` and gives its result to the awaiting coroutine; an
// exception thrown by `f` becomes a failed result. The job gets a task id of
// its own (visible to current_task_id() inside `f`). A blocking job cannot be
// cancelled: a cancelled awaiter still waits for it to return. `pool` is by
// reference (a pool cannot be copied): it must outlive the awaiting coroutine.
template <class F, class R = std::invoke_result_t<F&>>
boost::asio::awaitable<TaskResult<R>> spawn_blocking(boost::asio::thread_pool& pool, F f) {
    const TaskId id = next_task_id();
    auto result = std::make_shared<std::optional<TaskResult<R>>>();
    // The initiation captures by reference only: see WaitList::wait.
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
        [&pool, id, &f, &result](auto handler) {
            auto ex = boost::asio::get_associated_executor(handler);
            boost::asio::post(pool, [id, f = std::move(f), result, ex, handler = std::move(handler)]() mutable {
                {
                    TaskIdScope scope(id);
                    try {
                        if constexpr (std::is_void_v<R>) {
                            f();
                            result->emplace();
                        } else {
                            result->emplace(f());
                        }
                    } catch (...) {
                        result->emplace(
                            tl::unexpected(TaskError{TaskError::Kind::failed, id, detail::current_exception_text()}));
                    }
                }
                detail::release_thread_cache();
                boost::asio::post(ex, std::move(handler));
            });
        },
        boost::asio::use_awaitable);
    co_return std::move(**result);
}

// spawn_blocking on the blocking pool of Runtime::current(); throws
// std::logic_error when no runtime exists (a programming error).
template <class F, class R = std::invoke_result_t<F&>>
boost::asio::awaitable<TaskResult<R>> spawn_blocking(F f) {
    Runtime* rt = Runtime::current();
    if (rt == nullptr) throw std::logic_error("spawn_blocking needs a runtime");
    co_return co_await spawn_blocking(rt->blocking_pool(), std::move(f));
}

// Runs `body` on the runtime, outside any task (no task id), and blocks the
// calling thread until it ends; gives its value or rethrows its exception.
// Never call it from a worker thread of the same runtime.
template <class T>
T block_on(Runtime& rt, boost::asio::awaitable<T> body) {
    std::optional<std::conditional_t<std::is_void_v<T>, int, T>> value;
    std::promise<void> promise;
    std::future<void> done = promise.get_future();
    auto run = [&]() -> boost::asio::awaitable<void> {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(body);
        } else {
            value.emplace(co_await std::move(body));
        }
    };
    boost::asio::co_spawn(detail::make_task_executor(rt.first_executor(), std::nullopt), run(),
                          [promise = std::move(promise)](std::exception_ptr e) mutable {
                              if (e) {
                                  promise.set_exception(e);
                              } else {
                                  promise.set_value();
                              }
                          });
    done.get();
    if constexpr (!std::is_void_v<T>) return std::move(*value);
}

}  // namespace velder::runtime
