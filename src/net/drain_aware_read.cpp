#include "net/drain_aware_read.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/error.hpp>
#include <cerrno>
#include <cstring>

namespace velder::net::detail {

bool enable_read_rest_notes(int fd) noexcept {
    const int on = 1;
    return ::setsockopt(fd, IPPROTO_TCP, TCP_INQ, &on, sizeof on) == 0;
}

ReadOutcome read_noting_rest(int fd, boost::asio::mutable_buffer buffer, int flags, boost::system::error_code& ec,
                             std::size_t& bytes) noexcept {
    for (;;) {
        iovec iov{buffer.data(), buffer.size()};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(fd, &msg, flags);
        if (n > 0) {
            ec.clear();
            bytes = static_cast<std::size_t>(n);
            int rest = -1;  // unknown without the note
            for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
                if (c->cmsg_level == SOL_TCP && c->cmsg_type == TCP_CM_INQ && c->cmsg_len >= CMSG_LEN(sizeof rest))
                    std::memcpy(&rest, CMSG_DATA(c), sizeof rest);
            }
            // The count leaves out a pending reset: the stream verifies
            // before it waits (drain_aware_read.hpp).
            return rest != 0 ? ReadOutcome::done : ReadOutcome::emptied;
        }
        if (n == 0) {
            // The end: the reactor reports it only once.
            ec = boost::asio::error::eof;
            bytes = 0;
            return ReadOutcome::ended;
        }
        const int error = errno;
        if (error == EINTR) continue;
        if (error == EAGAIN || error == EWOULDBLOCK) {
            ec = boost::asio::error::would_block;
            return ReadOutcome::would_block;
        }
        ec = boost::system::error_code(error, boost::asio::error::get_system_category());
        bytes = 0;
        return ReadOutcome::done;
    }
}

}  // namespace velder::net::detail
