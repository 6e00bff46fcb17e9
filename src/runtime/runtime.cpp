#include "runtime/runtime.hpp"

#include <algorithm>
#include <cstdio>

namespace velder::runtime {

namespace {
std::atomic<Runtime*> current_runtime{nullptr};

std::size_t hardware_threads() { return std::max(1u, std::thread::hardware_concurrency()); }
}  // namespace

Runtime::Runtime(RuntimeOptions options)
    // The blocking pool starts no threads of its own: ours attach to it, so
    // that a refused thread can be cleaned up here (the pool's own start-up
    // would wait for ever on the threads it already started).
    : guard_(io_.get_executor()), blocking_(0), previous_(current_runtime.exchange(this)) {
    const std::size_t blocking =
        options.blocking_threads != 0 ? options.blocking_threads : std::max<std::size_t>(8, 2 * hardware_threads());
    const std::size_t n = options.worker_threads != 0 ? options.worker_threads : hardware_threads();
    try {
        blocking_threads_.reserve(blocking);
        for (std::size_t i = 0; i < blocking; ++i) blocking_threads_.emplace_back([this] { blocking_.attach(); });
        workers_.reserve(n);
        for (std::size_t i = 0; i < n; ++i) workers_.emplace_back([this] { work(); });
    } catch (...) {
        // Out of threads part way: join the ones started, so that the caller
        // gets the error instead of the process ending.
        shut_down();
        throw;
    }
}

Runtime::~Runtime() { shut_down(); }

void Runtime::shut_down() noexcept {
    guard_.reset();
    io_.stop();
    for (auto& t : workers_) t.join();
    // Blocking jobs run to their end; what they hand back lands in the stopped
    // io_context and is dropped with it.
    blocking_.wait();
    for (auto& t : blocking_threads_) t.join();
    Runtime* self = this;
    current_runtime.compare_exchange_strong(self, previous_);
}

Runtime* Runtime::current() noexcept { return current_runtime.load(); }

void Runtime::work() {
    for (;;) {
        try {
            io_.run();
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

}  // namespace velder::runtime
