#pragma once
// Running channel work on the channel's strand from any caller, and waiting
// there. The caller's cancellation is not forwarded through co_spawn (whose
// forwarding may touch its handler after the caller resumed); instead a
// cancel function, which owns what it touches, is posted to the strand.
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

namespace velder::grpc::detail {

// Runs `op` on `strand` and gives its result to the caller. When the caller
// is cancelled meanwhile, `on_cancel` runs on the strand (possibly after `op`
// has already finished: it must then do nothing).
template <class T>
boost::asio::awaitable<T> on_strand(boost::asio::any_io_executor strand, boost::asio::awaitable<T> op,
                                    std::function<void()> on_cancel) {
    co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                   void(std::exception_ptr, T)>(
        // Holds references only: with g++ 12 this object may be destroyed twice.
        [&strand, &op, &on_cancel](auto handler) {
            auto slot = boost::asio::get_associated_cancellation_slot(handler);
            if (slot.is_connected() && on_cancel) {
                slot.assign([strand, cancel = on_cancel](boost::asio::cancellation_type) {
                    boost::asio::post(strand, cancel);
                });
            }
            auto ex = boost::asio::get_associated_executor(handler);
            boost::asio::co_spawn(strand, std::move(op),
                                  boost::asio::bind_cancellation_slot(
                                      boost::asio::cancellation_slot(),
                                      boost::asio::bind_executor(ex, std::move(handler))));
        },
        boost::asio::use_awaitable);
}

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

    boost::asio::awaitable<Wake> wait(TimePoint deadline = TimePoint::max()) {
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
