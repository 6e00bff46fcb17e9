#include "net/hangup_wait.hpp"

#include <sys/epoll.h>
#include <unistd.h>

#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace velder::net::detail {

namespace asio = boost::asio;

namespace {

// An epoll instance holding `socket` for its peer's end alone; -1 when none
// can be made.
int hangup_epoll(int socket) noexcept {
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0) return -1;
    epoll_event ev{};
    ev.events = EPOLLRDHUP;
    if (::epoll_ctl(ep, EPOLL_CTL_ADD, socket, &ev) != 0) {
        ::close(ep);
        return -1;
    }
    return ep;
}

}  // namespace

HangupWait::HangupWait(const asio::any_io_executor& ex, int socket) : epoll_(ex), pace_(ex) {
    const int ep = hangup_epoll(socket);
    if (ep < 0) return;
    boost::system::error_code ec;
    epoll_.assign(ep, ec);
    if (ec) ::close(ep);
}

asio::awaitable<void> HangupWait::wait() {
    if (cancelled_) throw boost::system::system_error(asio::error::operation_aborted);
    if (epoll_.is_open()) {
        co_await epoll_.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
    } else {
        pace_.expires_after(kFallbackPace);
        co_await pace_.async_wait(asio::use_awaitable);
    }
    if (cancelled_) throw boost::system::system_error(asio::error::operation_aborted);
}

void HangupWait::cancel() noexcept {
    cancelled_ = true;
    boost::system::error_code ignored;
    epoll_.cancel(ignored);
    pace_.cancel();
}

}  // namespace velder::net::detail
