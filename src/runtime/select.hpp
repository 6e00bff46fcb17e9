#pragma once
// A wait over several branches where the caller decides, branch by branch,
// whether an outcome ends the wait. Unlike Asio's `||`, a branch finishing
// cancels nothing: the others keep running until the caller ends the select.
//
//   Select<Result> sel(co_await asio::this_coro::executor);
//   auto shutdown = sel.add(std::move(shutdown_handle), to_result);   // TaskHandle<T> + map(TaskResult<T>) -> R
//   auto server   = sel.add(run_service_server(...));                // awaitable<R>
//   while (auto ev = co_await sel.next()) {                          // empty: no enabled branch left
//       if (ends_agent(ev->index, ev->value)) { co_await sel.cancel_remaining(); co_return ev->value; }
//       // otherwise just go on: that branch is finished and stays off
//   }
//
// Each branch runs as a child coroutine of the caller (same task id) on a
// strand of its own. next() gives finished branches in the order they
// finished; a finished branch is off from then on. disable(i) switches a
// branch off without cancelling it: it keeps running and its outcome is
// dropped. An exception escaping an awaitable branch is rethrown by the
// next() that reports that branch.
//
// Ending: cancel_remaining() cancels every branch still running and waits
// until they have stopped; destroying the select cancels them without
// waiting. Cancelling a task branch only stops waiting for the task: the
// task itself keeps running (abort it through its handle if needed).
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "runtime/task.hpp"
#include "runtime/wait_list.hpp"

namespace velder::runtime {

template <class R>
struct SelectEvent {
    std::size_t index;
    R value;
};

namespace detail {

template <class R>
struct SelectState {
    struct Branch {
        std::unique_ptr<boost::asio::cancellation_signal> signal = std::make_unique<boost::asio::cancellation_signal>();
        bool running = true;  // the child coroutine has not stopped yet
        bool enabled = true;  // its outcome is still wanted
    };
    struct Finished {
        std::size_t index;
        std::optional<R> value;
        std::exception_ptr error;
    };

    explicit SelectState(boost::asio::any_io_executor ex) : strand(boost::asio::make_strand(ex)) {}

    boost::asio::strand<boost::asio::any_io_executor> strand;
    std::mutex m;
    std::deque<Branch> branches;
    std::deque<Finished> finished;
    std::size_t running = 0;
    WaitList<> next_waiters{m};
    WaitList<> stop_waiters{m};

    // With m held.
    bool any_enabled() const {
        for (const auto& b : branches) {
            if (b.enabled) return true;
        }
        return false;
    }

    void finish(Finished f) {
        std::lock_guard lock(m);
        if (!branches[f.index].enabled) return;
        finished.push_back(std::move(f));
        next_waiters.wake_all();
    }

    void stopped(std::size_t index) {
        std::lock_guard lock(m);
        branches[index].running = false;
        if (--running == 0) stop_waiters.wake_all();
    }

    // Switches every branch off and cancels those still running. The signals
    // are emitted on the branches' strand, never concurrently with them.
    static void cancel_all(const std::shared_ptr<SelectState>& s) {
        {
            std::lock_guard lock(s->m);
            for (auto& b : s->branches) b.enabled = false;
            s->finished.clear();
            s->next_waiters.wake_all();
        }
        boost::asio::post(s->strand, [s] {
            std::vector<boost::asio::cancellation_signal*> signals;
            {
                std::lock_guard lock(s->m);
                for (auto& b : s->branches) {
                    if (b.running) signals.push_back(b.signal.get());
                }
            }
            for (auto* sig : signals) sig->emit(boost::asio::cancellation_type::terminal);
        });
    }
};

template <class R>
boost::asio::awaitable<void> run_branch(std::shared_ptr<SelectState<R>> s, std::size_t index,
                                        boost::asio::awaitable<R> body) {
    typename SelectState<R>::Finished f{index, std::nullopt, nullptr};
    try {
        f.value.emplace(co_await std::move(body));
    } catch (...) {
        f.error = std::current_exception();
    }
    s->finish(std::move(f));
}

}  // namespace detail

template <class R>
class Select {
public:
    // Branches run on a strand over `ex` (normally the caller's executor).
    explicit Select(const boost::asio::any_io_executor& ex)
        : s_(std::make_shared<detail::SelectState<R>>(ex)) {}
    Select(const Select&) = delete;
    Select& operator=(const Select&) = delete;
    ~Select() { detail::SelectState<R>::cancel_all(s_); }

    // Starts `branch` and gives its index (0, 1, 2, ... in the order added).
    std::size_t add(boost::asio::awaitable<R> branch) {
        std::size_t index;
        boost::asio::cancellation_slot slot;
        {
            std::lock_guard lock(s_->m);
            index = s_->branches.size();
            s_->branches.emplace_back();
            ++s_->running;
            slot = s_->branches.back().signal->slot();
        }
        boost::asio::co_spawn(s_->strand, detail::run_branch<R>(s_, index, std::move(branch)),
                              boost::asio::bind_cancellation_slot(
                                  slot, [s = s_, index](std::exception_ptr) { s->stopped(index); }));
        return index;
    }

    // A branch that waits for a task; `map` turns the task's result into R.
    template <class T, class Map>
    std::size_t add(TaskHandle<T> task, Map map) {
        return add([](TaskHandle<T> h, Map m) -> boost::asio::awaitable<R> {
            co_return m(co_await h.join());
        }(std::move(task), std::move(map)));
    }

    // A task branch whose result is R itself.
    template <class T>
        requires std::is_same_v<R, TaskResult<T>>
    std::size_t add(TaskHandle<T> task) {
        return add(std::move(task), [](TaskResult<T> r) { return r; });
    }

    // Switches a branch off without cancelling it; its outcome, even one
    // already finished but not yet reported, is dropped.
    void disable(std::size_t index) {
        std::lock_guard lock(s_->m);
        s_->branches.at(index).enabled = false;
        std::erase_if(s_->finished, [index](const auto& f) { return f.index == index; });
        s_->next_waiters.wake_all();
    }

    bool enabled(std::size_t index) const {
        std::lock_guard lock(s_->m);
        return s_->branches.at(index).enabled;
    }

    // The next finished branch; empty when no branch is left switched on.
    boost::asio::awaitable<std::optional<SelectEvent<R>>> next() {
        auto s = s_;
        for (;;) {
            {
                std::lock_guard lock(s->m);
                if (!s->finished.empty()) {
                    auto f = std::move(s->finished.front());
                    s->finished.pop_front();
                    s->branches[f.index].enabled = false;
                    if (f.error) std::rethrow_exception(f.error);
                    co_return SelectEvent<R>{f.index, std::move(*f.value)};
                }
                if (!s->any_enabled()) co_return std::nullopt;
            }
            co_await s->next_waiters.wait([&s](auto&) { return !s->finished.empty() || !s->any_enabled(); });
        }
    }

    // Cancels every branch still running and waits until all have stopped.
    boost::asio::awaitable<void> cancel_remaining() {
        auto s = s_;
        detail::SelectState<R>::cancel_all(s);
        co_await s->stop_waiters.wait([&s](auto&) { return s->running == 0; });
    }

private:
    std::shared_ptr<detail::SelectState<R>> s_;
};

// An operation that never completes (until it is cancelled), e.g. for a
// branch whose service is switched off.
template <class R>
boost::asio::awaitable<R> never() {
    std::mutex m;
    detail::WaitList<> forever(m);
    co_await forever.wait([](auto&) { return false; });
    throw std::logic_error("never() completed");
}

}  // namespace velder::runtime
