#pragma once
// A select that, each time it wakes, visits every branch that has an outcome
// in the branches' order taken cyclically from a randomly chosen starting
// branch, so that no branch wins ties for ever just because it was added
// first.
//
//   FairSelect<R> sel(co_await asio::this_coro::executor);
//   sel.add(op());                                  // awaitable<R>
//   sel.add(std::move(handle), map);                // TaskHandle<T> + map(TaskResult<T>) -> R
//   for (;;) {
//       auto ready = co_await sel.next_ready();     // every outcome ready now, in visiting order
//       for (auto& ev : ready) if (ends(ev)) { co_await sel.cancel_remaining(); co_return ev.value; }
//   }
//
// A branch whose outcome has been given is off from then on; the others keep
// running. Built on runtime::Select, so a finished branch cancels nothing.
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "runtime/select.hpp"
#include "runtime/task.hpp"

namespace velder::app {

// Picks a starting branch in [0, count); count is at least 1.
using StartPicker = std::function<std::size_t(std::size_t count)>;

[[gnu::noinline]] inline std::size_t random_start(std::size_t count) {
    thread_local std::mt19937_64 engine{std::random_device{}()};
    return std::uniform_int_distribution<std::size_t>(0, count - 1)(engine);
}

template <class R>
class FairSelect {
    struct Slots {
        std::mutex m;
        std::vector<std::optional<R>> outcome;
        std::vector<bool> given;
    };

public:
    explicit FairSelect(const boost::asio::any_io_executor& ex, StartPicker pick = random_start)
        : slots_(std::make_shared<Slots>()), select_(ex), pick_(std::move(pick)) {}
    FairSelect(const FairSelect&) = delete;
    FairSelect& operator=(const FairSelect&) = delete;

    // Starts `branch`; indices are 0, 1, 2, ... in the order added. An
    // exception escaping the branch is rethrown by next_ready().
    std::size_t add(boost::asio::awaitable<R> branch) {
        std::size_t index;
        {
            std::lock_guard lock(slots_->m);
            index = slots_->outcome.size();
            slots_->outcome.emplace_back();
            slots_->given.push_back(false);
        }
        select_.add(record(slots_, index, std::move(branch)));
        return index;
    }

    template <class T, class Map>
    std::size_t add(runtime::TaskHandle<T> task, Map map) {
        return add([](runtime::TaskHandle<T> h, Map m) -> boost::asio::awaitable<R> {
            co_return m(co_await h.join());
        }(std::move(task), std::move(map)));
    }

    // Waits until some branch that is still on has an outcome, then gives
    // every outcome that is ready, in visiting order. Empty when no branch
    // is left on.
    boost::asio::awaitable<std::vector<runtime::SelectEvent<R>>> next_ready() {
        std::vector<runtime::SelectEvent<R>> ready;
        auto first = co_await select_.next();
        if (!first) co_return ready;
        std::vector<std::size_t> others;
        {
            std::lock_guard lock(slots_->m);
            const std::size_t n = slots_->outcome.size();
            const std::size_t start = pick_(n) % n;
            for (std::size_t k = 0; k < n; ++k) {
                const std::size_t i = (start + k) % n;
                if (slots_->given[i] || !slots_->outcome[i]) continue;
                if (i != first->index && !select_.enabled(i)) continue;
                slots_->given[i] = true;
                ready.push_back({i, std::move(*slots_->outcome[i])});
                slots_->outcome[i].reset();
                if (i != first->index) others.push_back(i);
            }
        }
        // Taken here, so the select must not report them again.
        for (std::size_t i : others) select_.disable(i);
        co_return ready;
    }

    // Cancels every branch still running and waits until they have stopped
    // (a task branch stops waiting; the task itself runs on).
    boost::asio::awaitable<void> cancel_remaining() { return select_.cancel_remaining(); }

private:
    static boost::asio::awaitable<std::size_t> record(std::shared_ptr<Slots> slots, std::size_t index,
                                                      boost::asio::awaitable<R> branch) {
        R value = co_await std::move(branch);
        {
            std::lock_guard lock(slots->m);
            slots->outcome[index].emplace(std::move(value));
        }
        co_return index;
    }

    std::shared_ptr<Slots> slots_;
    runtime::Select<std::size_t> select_;
    StartPicker pick_;
};

}  // namespace velder::app
