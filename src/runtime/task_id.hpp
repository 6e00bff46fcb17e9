#pragma once
// The id of the runtime task that the current thread is running, if any.
// Log lines show it; the runtime sets it on every resumption of a task.
#include <cstdint>
#include <optional>

namespace velder::runtime {

using TaskId = std::uint64_t;

// The id of the task running on this thread; empty outside runtime tasks
// (the agent body, signal and service threads).
std::optional<TaskId> current_task_id() noexcept;

// A fresh task id: unique for the process and increasing, starting at 1.
TaskId next_task_id() noexcept;

// Sets the current task id for the lifetime of the guard and restores the
// previous value afterwards (nested resumptions on one thread stay correct).
class TaskIdScope {
public:
    explicit TaskIdScope(std::optional<TaskId> id) noexcept;
    ~TaskIdScope();
    TaskIdScope(const TaskIdScope&) = delete;
    TaskIdScope& operator=(const TaskIdScope&) = delete;

private:
    std::optional<TaskId> previous_;
};

}  // namespace velder::runtime
