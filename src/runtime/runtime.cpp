#include "runtime/runtime.hpp"

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/query.hpp>

// jemalloc's control call, where the process has it: a weak reference, so
// that builds with another allocator link and find it absent.
extern "C" int mallctl(const char* name, void* old_value, std::size_t* old_length, void* new_value,
                       std::size_t new_length) __attribute__((weak));

namespace velder::runtime {

namespace asio = boost::asio;

namespace detail {
void release_thread_cache() noexcept {
    if (mallctl != nullptr) (void)mallctl("thread.tcache.flush", nullptr, nullptr, nullptr, 0);
}
}  // namespace detail

namespace {
std::atomic<Runtime*> current_runtime{nullptr};

// With this many workers given, the first one serves no workload connection.
constexpr std::size_t kWorkersWithOwnAgentThread = 4;

// The processors this process may run on: a process confined to some of
// the machine's (taskset, a container's cpuset) runs as many workers, not
// one per processor of the machine competing for the few it has.
std::size_t usable_processors() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
        const int n = CPU_COUNT(&allowed);
        if (n > 0) return static_cast<std::size_t>(n);
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

// Marks an io_context as a worker's, so that the runtime is found from any
// executor of it (spread_executor).
class RuntimeMember : public asio::execution_context::service {
public:
    static inline asio::execution_context::id id;

    RuntimeMember(asio::execution_context& context, Runtime* runtime) : service(context), runtime_(runtime) {}
    // Only for use_service's sake: spread_executor checks has_service first.
    explicit RuntimeMember(asio::execution_context& context) : service(context), runtime_(nullptr) {}
    Runtime* runtime() const noexcept { return runtime_; }

private:
    void shutdown() override {}
    Runtime* runtime_;
};

// An io_context whose pending work can be destroyed before the context
// itself: all workers drop theirs first, so that a handler of one worker that
// holds a socket or timer of another never outlives that other's services.
class WorkerContext : public asio::io_context {
public:
    // One thread runs it: work posted from that thread needs no lock.
    WorkerContext() : asio::io_context(1) {}
    void drop_pending_work() { shutdown(); }
};

}  // namespace

struct Runtime::Worker {
    explicit Worker(Runtime* runtime)
        : context(std::make_unique<WorkerContext>()), guard(context->get_executor()) {
        asio::make_service<RuntimeMember>(*context, runtime);
        // Its thread alone runs it: its tasks need no strand's lock.
        detail::mark_run_by_one_thread(*context);
        // Asio opens a context's reactor (three descriptors) with its first
        // socket or timer and throws when it cannot: open it now, while the
        // runtime is built, rather than with the first connection a worker
        // gets, which may come when the process is out of descriptors.
        asio::ip::tcp::socket opens_reactor(*context);
    }

    // Every kCacheRelease the worker gives its cache of freed blocks back
    // (detail::release_thread_cache): once its connections are gone, what
    // they freed can go back to the system within the allocator's decay.
    // Under load the cache fills again from its arena at once.
    void release_cache_periodically() {
        cache_release.expires_after(kCacheRelease);
        cache_release.async_wait([this](const boost::system::error_code& e) {
            if (e) return;
            detail::release_thread_cache();
            release_cache_periodically();
        });
    }

    static constexpr std::chrono::seconds kCacheRelease{10};

    std::unique_ptr<WorkerContext> context;
    asio::executor_work_guard<asio::io_context::executor_type> guard;
    asio::steady_timer cache_release{*context};  // destroyed before its context
    std::thread thread;
};

Runtime::Runtime(RuntimeOptions options)
    // The blocking pool starts no threads of its own: ours attach to it, so
    // that a refused thread can be cleaned up here (the pool's own start-up
    // would wait for ever on the threads it already started).
    : blocking_(0), previous_(current_runtime.exchange(this)) {
    const std::size_t blocking =
        options.blocking_threads != 0 ? options.blocking_threads : std::max<std::size_t>(8, 2 * usable_processors());
    const std::size_t n = options.worker_threads != 0 ? options.worker_threads : usable_processors() + 1;
    first_serves_connections_ = options.worker_threads != 0 && n < kWorkersWithOwnAgentThread;
    try {
        blocking_threads_.reserve(blocking);
        for (std::size_t i = 0; i < blocking; ++i) blocking_threads_.emplace_back([this] { blocking_.attach(); });
        workers_.reserve(n);
        for (std::size_t i = 0; i < n; ++i) workers_.push_back(std::make_unique<Worker>(this));
        for (auto& w : workers_) {
            w->release_cache_periodically();
            w->thread = std::thread([context = w->context.get()] { work(*context); });
        }
    } catch (...) {
        // Out of threads part way: join the ones started, so that the caller
        // gets the error instead of the process ending.
        shut_down();
        throw;
    }
}

Runtime::~Runtime() { shut_down(); }

void Runtime::shut_down() noexcept {
    for (auto& w : workers_) {
        w->guard.reset();
        w->context->stop();
    }
    for (auto& w : workers_) {
        if (w->thread.joinable()) w->thread.join();
    }
    // Blocking jobs run to their end; what they hand back lands in a stopped
    // io_context and is dropped with it.
    blocking_.wait();
    for (auto& t : blocking_threads_) t.join();
    // Suspended tasks are dropped on every worker before any worker's context
    // goes: a task's frame may hold a socket or timer of another worker. A
    // second round drops what the first one's destructors posted.
    for (int round = 0; round < 2; ++round) {
        for (auto& w : workers_) static_cast<WorkerContext&>(*w->context).drop_pending_work();
    }
    workers_.clear();
    Runtime* self = this;
    current_runtime.compare_exchange_strong(self, previous_);
}

Runtime* Runtime::current() noexcept { return current_runtime.load(); }

asio::io_context& Runtime::io_context() noexcept { return *workers_[0]->context; }

asio::any_io_executor Runtime::next_executor() {
    const std::size_t i = next_worker_.fetch_add(1, std::memory_order_relaxed) % workers_.size();
    return workers_[i]->context->get_executor();
}

asio::any_io_executor Runtime::next_connection_executor() {
    const std::size_t n = workers_.size();
    const std::size_t turn = next_connection_worker_.fetch_add(1, std::memory_order_relaxed);
    const std::size_t i = first_serves_connections_ ? turn % n : 1 + turn % (n - 1);
    return workers_[i]->context->get_executor();
}

asio::any_io_executor Runtime::first_executor() { return workers_[0]->context->get_executor(); }

void Runtime::work(asio::io_context& context) {
    for (;;) {
        try {
            context.run();
            return;
        } catch (const std::exception& e) {
            // Tasks catch their own exceptions; this is a bare handler posted by
            // someone else. Keep the worker alive.
            std::fprintf(stderr, "velder runtime: exception escaped a handler: %s\n", e.what());
        } catch (...) {
            std::fprintf(stderr, "velder runtime: exception escaped a handler\n");
        }
    }
}

asio::any_io_executor spread_executor(const asio::any_io_executor& ex) {
    auto& context = asio::query(ex, asio::execution::context);
    if (!asio::has_service<RuntimeMember>(context)) return ex;
    Runtime* runtime = asio::use_service<RuntimeMember>(context).runtime();
    return runtime != nullptr ? runtime->next_connection_executor() : ex;
}

}  // namespace velder::runtime
