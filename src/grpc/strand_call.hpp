#pragma once
// Running channel work on the channel's strand from any caller, and waiting
// there (runtime::on_strand), and the caller's side of cancellation.
#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "runtime/on_strand.hpp"

namespace velder::grpc::detail {

using runtime::on_strand;

// A caller that was cancelled while waiting sees what Asio's own operations
// give it: operation_aborted thrown.
[[noreturn]] inline void throw_cancelled() {
    throw boost::system::system_error(boost::asio::error::operation_aborted);
}

// A wake-up point for one coroutine on the strand: notify() and cancel()
// come from strand code, wait() suspends until one of them or the deadline.
class StrandWaiter {
public:
    enum class Wake { changed, deadline, cancelled };
    using TimePoint = std::chrono::steady_clock::time_point;

    explicit StrandWaiter(const boost::asio::any_io_executor& strand) : timer_(strand) {}

    void notify() { timer_.cancel(); }
    void cancel() {
        cancelled_.store(true);
        timer_.cancel();
    }
    // Also read by the caller once the operation has completed.
    bool cancelled() const noexcept { return cancelled_.load(); }
    void rearm() noexcept { cancelled_.store(false); }

    boost::asio::awaitable<Wake> wait(TimePoint deadline) {
        if (cancelled()) co_return Wake::cancelled;
        if (deadline != TimePoint::max() && std::chrono::steady_clock::now() >= deadline) co_return Wake::deadline;
        timer_.expires_at(deadline);
        auto [ec] = co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        if (cancelled()) co_return Wake::cancelled;
        if (!ec && deadline != TimePoint::max()) co_return Wake::deadline;
        co_return Wake::changed;
    }

private:
    boost::asio::steady_timer timer_;
    std::atomic<bool> cancelled_{false};
};

}  // namespace velder::grpc::detail
