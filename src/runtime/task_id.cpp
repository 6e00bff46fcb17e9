#include "runtime/task_id.hpp"

#include <atomic>

namespace velder::runtime {
namespace {
// Touched only by the out-of-line functions below: a coroutine body that
// inlined the access could look the variable up before a suspension and use
// that answer after resuming on another worker thread.
thread_local std::optional<TaskId> tls_task_id;
std::atomic<TaskId> next_id{1};
}

TaskId next_task_id() noexcept { return next_id.fetch_add(1, std::memory_order_relaxed); }

[[gnu::noinline]] std::optional<TaskId> current_task_id() noexcept { return tls_task_id; }

[[gnu::noinline]] TaskIdScope::TaskIdScope(std::optional<TaskId> id) noexcept : previous_(tls_task_id) {
    tls_task_id = id;
}

[[gnu::noinline]] TaskIdScope::~TaskIdScope() { tls_task_id = previous_; }

}  // namespace velder::runtime
