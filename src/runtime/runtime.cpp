#include "runtime/runtime.hpp"

#include <algorithm>
#include <cstdio>

namespace velder::runtime {

namespace {
std::atomic<Runtime*> current_runtime{nullptr};

std::size_t hardware_threads() { return std::max(1u, std::thread::hardware_concurrency()); }
}  // namespace

Runtime::Runtime(RuntimeOptions options)
    : guard_(io_.get_executor()),
      blocking_(options.blocking_threads != 0 ? options.blocking_threads : std::max<std::size_t>(8, 2 * hardware_threads())),
      previous_(current_runtime.exchange(this)) {
    const std::size_t n = options.worker_threads != 0 ? options.worker_threads : hardware_threads();
    workers_.reserve(n);
    for (std::size_t i = 0; i < n; ++i) workers_.emplace_back([this] { work(); });
}

Runtime::~Runtime() {
    guard_.reset();
    io_.stop();
    for (auto& t : workers_) t.join();
    // Blocking jobs run to their end; what they hand back lands in the stopped
    // io_context and is dropped with it.
    blocking_.join();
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
