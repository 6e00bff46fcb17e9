#pragma once
// A set of tasks owned together: spawn into it, join them as they finish,
// and abort whatever still runs when the set is dropped.
//
//   TaskSet<bool> probes;
//   TaskId aws = probes.spawn(ex, probe_aws(host));
//   while (auto done = co_await probes.join_next()) {   // empty once the set is empty
//       if (done->result && *done->result) break;        // done->id tells which task
//   }
//   // leaving the scope aborts the probe still running
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "runtime/task.hpp"
#include "runtime/wait_list.hpp"

namespace velder::runtime {

template <class T>
struct JoinedTask {
    TaskId id;
    TaskResult<T> result;
};

template <class T>
class TaskSet {
    struct Shared {
        std::mutex m;
        std::map<TaskId, std::shared_ptr<detail::TaskState<T>>> tasks;  // not yet joined
        std::deque<TaskId> done;                                          // finished, in order
        detail::WaitList<> waiters{m};
    };

public:
    TaskSet() : s_(std::make_shared<Shared>()) {}
    TaskSet(const TaskSet&) = delete;
    TaskSet& operator=(const TaskSet&) = delete;
    TaskSet(TaskSet&&) noexcept = default;
    TaskSet& operator=(TaskSet&& o) noexcept {
        if (this != &o) {
            abort_all();
            s_ = std::move(o.s_);
        }
        return *this;
    }
    ~TaskSet() { abort_all(); }

    TaskId spawn(const boost::asio::any_io_executor& ex, boost::asio::awaitable<T> body) {
        std::weak_ptr<Shared> weak = s_;
        // The lock keeps a task that finishes at once from reporting before it is listed.
        std::lock_guard lock(s_->m);
        auto state = detail::start_task<T>(ex, std::move(body), [weak](TaskId id) {
            if (auto s = weak.lock()) {
                std::lock_guard l(s->m);
                if (!s->tasks.contains(id)) return;
                s->done.push_back(id);
                s->waiters.wake_all();
            }
        });
        const TaskId id = state->id;
        s_->tasks.emplace(id, std::move(state));
        return id;
    }

    // The next task to finish with its result; empty when the set holds no task.
    boost::asio::awaitable<std::optional<JoinedTask<T>>> join_next() {
        auto s = s_;
        for (;;) {
            {
                std::lock_guard lock(s->m);
                if (!s->done.empty()) {
                    const TaskId id = s->done.front();
                    s->done.pop_front();
                    auto node = s->tasks.extract(id);
                    co_return JoinedTask<T>{id, node.mapped()->take()};
                }
                if (s->tasks.empty()) co_return std::nullopt;
            }
            co_await s->waiters.wait([&s](auto&) { return !s->done.empty() || s->tasks.empty(); });
        }
    }

    // Aborts one task of the set (it still shows up in join_next, as cancelled).
    void abort(TaskId id) {
        std::shared_ptr<detail::TaskState<T>> t;
        {
            std::lock_guard lock(s_->m);
            auto it = s_->tasks.find(id);
            if (it == s_->tasks.end()) return;
            t = it->second;
        }
        t->abort();
    }

    // Aborts every task of the set and forgets them.
    void abort_all() {
        if (!s_) return;
        std::map<TaskId, std::shared_ptr<detail::TaskState<T>>> tasks;
        {
            std::lock_guard lock(s_->m);
            tasks.swap(s_->tasks);
            s_->done.clear();
            s_->waiters.wake_all();
        }
        for (auto& [id, t] : tasks) t->abort();
    }

    std::size_t size() const {
        std::lock_guard lock(s_->m);
        return s_->tasks.size();
    }
    bool empty() const { return size() == 0; }

private:
    std::shared_ptr<Shared> s_;
};

}  // namespace velder::runtime
