#pragma once
// Reads that tell the reactor when the socket has nothing more to give.
//
// Asio's edge-triggered reactor tries every read at once before it waits,
// unless the previous read found the socket exhausted, and it counts a TCP
// read as exhausted only at the end of the stream. So each read of a kept-alive
// connection that waits for its peer (the next request, an origin's response)
// costs a system call that gives nothing (EAGAIN) before the wait.
//
// With TCP_INQ on, the kernel adds to each read how much is left to read, and
// counts a pending end of stream as something left. A read through a
// `DrainAwareBuffer` reports the socket exhausted when nothing is left: the
// next read then waits for the reactor's next edge, which any later data,
// end or error raises. A reset or an error already pending (which the note
// does not count, and whose edge the reactor may have taken before this
// read) leaves the socket not exhausted: the next read then meets it. A
// short read alone would not do: data and the peer's end can arrive under
// one edge, and the end would never be reported.
//
//   if (enable_read_rest_notes(fd)) socket.async_read_some(DrainAwareBuffer{buffer}, handler);
#include <cstddef>

#include <boost/asio/basic_stream_socket.hpp>  // Asio's socket types, before its operation
#include <boost/asio/buffer.hpp>
#include <boost/asio/detail/reactive_socket_recv_op.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/detail/socket_ops.hpp>
#include <boost/asio/detail/socket_types.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/system/error_code.hpp>

namespace velder::net::detail {

// One buffer as a mutable buffer sequence of its own type.
struct DrainAwareBuffer {
    boost::asio::mutable_buffer buffer;
    const boost::asio::mutable_buffer* begin() const noexcept { return &buffer; }
    const boost::asio::mutable_buffer* end() const noexcept { return &buffer + 1; }
};

// Asks the kernel to note, with each read of the TCP socket `fd`, what is
// left to read. False when it cannot (reads then work as plain ones).
bool enable_read_rest_notes(int fd) noexcept;

enum class ReadOutcome { would_block, done, done_and_exhausted };

// One non-blocking read of a stream socket into `buffer`, as Asio's own
// (the end of the stream as eof, interrupted reads retried), that also says
// whether the socket was left with nothing to read.
ReadOutcome read_noting_rest(int fd, boost::asio::mutable_buffer buffer, int flags, boost::system::error_code& ec,
                             std::size_t& bytes) noexcept;

}  // namespace velder::net::detail

namespace boost::asio::detail {

// Asio's receive operation for this buffer type: the same but for its
// reading, which reports an exhausted socket as above.
template <>
class reactive_socket_recv_op_base<velder::net::detail::DrainAwareBuffer> : public reactor_op {
public:
    reactive_socket_recv_op_base(const boost::system::error_code& success_ec, socket_type socket,
                                 socket_ops::state_type /*state*/, const velder::net::detail::DrainAwareBuffer& buffers,
                                 socket_base::message_flags flags, func_type complete_func)
        : reactor_op(success_ec, &reactive_socket_recv_op_base::do_perform, complete_func),
          socket_(socket),
          buffer_(buffers.buffer),
          flags_(flags) {}

    static status do_perform(reactor_op* base) {
        auto* o = static_cast<reactive_socket_recv_op_base*>(base);
        switch (velder::net::detail::read_noting_rest(o->socket_, o->buffer_, o->flags_, o->ec_,
                                                      o->bytes_transferred_)) {
            case velder::net::detail::ReadOutcome::would_block:
                return not_done;
            case velder::net::detail::ReadOutcome::done:
                return done;
            case velder::net::detail::ReadOutcome::done_and_exhausted:
                return done_and_exhausted;
        }
        return done;
    }

private:
    socket_type socket_;
    boost::asio::mutable_buffer buffer_;
    socket_base::message_flags flags_;
};

}  // namespace boost::asio::detail
