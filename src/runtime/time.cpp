#include "runtime/time.hpp"

#include <stdexcept>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

namespace velder::runtime {

namespace asio = boost::asio;

asio::awaitable<void> sleep_until(Clock::time_point t) {
    asio::steady_timer timer(co_await asio::this_coro::executor, t);
    co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> sleep_for(Clock::duration d) { co_await sleep_until(Clock::now() + d); }

asio::awaitable<bool> sleep_for_quietly(Clock::duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, Clock::now() + d);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return !ec;
}

Interval::Interval(const asio::any_io_executor& ex, Clock::duration period)
    : timer_(ex), period_(period), next_(Clock::now()) {
    if (period <= Clock::duration::zero()) throw std::invalid_argument("interval period must be positive");
}

asio::awaitable<Clock::time_point> Interval::tick() {
    const Clock::time_point due = next_;
    if (Clock::now() < due) {
        timer_.expires_at(due);
        co_await timer_.async_wait(asio::use_awaitable);
    }
    // Advance by exactly one period: due times missed while we were late stay
    // due and complete at once on the following calls.
    next_ = due + period_;
    co_return due;
}

boost::asio::awaitable<void> throw_if_cancelled() {
    auto state = co_await boost::asio::this_coro::cancellation_state;
    if (state.cancelled() != boost::asio::cancellation_type::none) {
        throw boost::system::system_error(boost::asio::error::operation_aborted);
    }
}

}  // namespace velder::runtime
