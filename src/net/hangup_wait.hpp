#pragma once
// A wait for a socket's peer to end its sending, reset the connection or
// fail, which bytes waiting to be read do not end. The reactor's own
// registration of a socket reports it readable again at every wait while
// bytes sit unread, so a watcher that leaves them for their reader would
// spin on it. This one is an epoll instance of its own holding the socket
// for EPOLLRDHUP alone (errors and hang-ups are always reported), watched
// through the reactor. Where none can be made (no descriptor left), the
// wait ends at a slow fixed pace for the caller to look again.
//
//   HangupWait hangup(socket.get_executor(), socket.native_handle());
//   for (;;) { co_await hangup.wait(); if (peer ended: look at the socket) break; }
#include <chrono>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

namespace velder::net::detail {

class HangupWait {
public:
    // How often a caller looks again without a registration of its own.
    static constexpr std::chrono::milliseconds kFallbackPace{250};

    HangupWait(const boost::asio::any_io_executor& ex, int socket);
    HangupWait(const HangupWait&) = delete;
    HangupWait& operator=(const HangupWait&) = delete;

    // Ends when the socket may have changed as above (the caller looks);
    // throws operation_aborted once cancelled.
    boost::asio::awaitable<void> wait();
    // Ends the wait under way and every later one. Idempotent.
    void cancel() noexcept;
    bool cancelled() const noexcept { return cancelled_; }

private:
    boost::asio::posix::stream_descriptor epoll_;
    boost::asio::steady_timer pace_;
    bool cancelled_ = false;
};

}  // namespace velder::net::detail
