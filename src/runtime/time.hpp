#pragma once
// Timers for coroutines on the monotonic clock.
//
//   co_await sleep_for(500ms);
//   Interval every(ex, 300s);              // ticks due at creation, then every period
//   for (;;) { co_await every.tick(); purge(); }
//   std::optional<T> r = co_await with_timeout(200ms, fetch());   // empty: time ran out (fetch cancelled)
#include <chrono>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velder::runtime {

using Clock = std::chrono::steady_clock;

boost::asio::awaitable<void> sleep_for(Clock::duration d);
boost::asio::awaitable<void> sleep_until(Clock::time_point t);
// The same, but cancelled it ends at once and gives false instead of
// throwing; true: the whole time went by.
boost::asio::awaitable<bool> sleep_for_quietly(Clock::duration d);

// Periodic ticks anchored at the creation time: due at creation, creation +
// period, + 2 periods, ... The first tick() completes at once. When the caller
// was late for one or more due times, the missed ticks complete at once, one
// per call, until it has caught up (a burst); the schedule never shifts.
class Interval {
public:
    Interval(const boost::asio::any_io_executor& ex, Clock::duration period);

    // Waits for the next due time and gives it.
    boost::asio::awaitable<Clock::time_point> tick();

    Clock::duration period() const noexcept { return period_; }

private:
    boost::asio::steady_timer timer_;
    Clock::duration period_;
    Clock::time_point next_;
};

// Runs `op` until `waiter` completes (a timer, a test's fake sleep). Gives
// `op`'s value whenever it completed, even if the waiter completed as well (a
// value taken off a queue is never lost to the race); empty when the waiter
// won, `op` then cancelled and stopped before this returns. An exception
// from `op` propagates.
template <class T>
boost::asio::awaitable<std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>>> until(
    boost::asio::awaitable<T> op, boost::asio::awaitable<void> waiter) {
    using V = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
    auto ex = co_await boost::asio::this_coro::executor;
    std::optional<V> value;
    auto run = [](boost::asio::awaitable<T> o, std::optional<V>& out) -> boost::asio::awaitable<void> {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(o);
            out.emplace();
        } else {
            out.emplace(co_await std::move(o));
        }
    };
    auto [order, op_error, waiter_error] =
        co_await boost::asio::experimental::make_parallel_group(
            boost::asio::co_spawn(ex, run(std::move(op), value), boost::asio::deferred),
            boost::asio::co_spawn(ex, std::move(waiter), boost::asio::deferred))
            .async_wait(boost::asio::experimental::wait_for_one(), boost::asio::use_awaitable);
    (void)waiter_error;
    if (order[0] == 0 && op_error) std::rethrow_exception(op_error);
    co_return value;
}

// Runs `op` for at most `d`: until(op, sleep_for(d)).
template <class T>
boost::asio::awaitable<std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>>> with_timeout(
    Clock::duration d, boost::asio::awaitable<T> op) {
    co_return co_await until(std::move(op), sleep_for(d));
}

// Throws operation_aborted when the running task has been cancelled. After a
// race or a wait that absorbs cancellation, so an aborted task stops there.
boost::asio::awaitable<void> throw_if_cancelled();

}  // namespace velder::runtime
