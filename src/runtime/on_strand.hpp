#pragma once
// Running work on another strand and waiting for it there. The caller's
// cancellation is not forwarded through co_spawn: Boost 1.81's forwarding
// dispatches a pointer to a signal that lives in the caller's cancellation
// slot, and once the work completes and the caller resumes, that slot is
// cleared while the dispatched emit may still be queued on the strand (a
// use after free). Instead a cancel function, which owns what it touches,
// is posted to the strand.
#include <exception>
#include <functional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velder::runtime {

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

}  // namespace velder::runtime
