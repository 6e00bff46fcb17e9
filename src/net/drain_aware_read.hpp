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
// end or error raises. A short read alone would not do: data and the peer's
// end can arrive under one edge, and the end would never be reported.
//
// The count leaves out a pending reset (or another error), whose edge the
// reactor may have taken before the read that emptied the socket: waiting
// for the next edge would then wait for ever. Such a read says so through
// the buffer's `unverified` flag, at no cost of its own. The stream clears
// the flag when something shows that no reset was pending: a write that
// the socket took (the kernel fails any write once the peer has reset), or
// a read made without the reactor. Before a wait for the reactor with the
// flag still set, the stream reads once without it: that read gives the
// reset, the end or bytes that came meanwhile, or proves with EAGAIN that
// anything later raises a new edge. On a request-and-answer connection the
// answer's write clears the flag, and the socket costs one read a message.
//
//   if (enable_read_rest_notes(fd)) socket.async_read_some(DrainAwareBuffer{buffer, &unverified}, handler);
#include <atomic>
#include <boost/asio/basic_stream_socket.hpp>  // Asio's socket types, before its operation
#include <boost/asio/buffer.hpp>
#include <boost/asio/detail/reactive_socket_recv_op.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/detail/socket_ops.hpp>
#include <boost/asio/detail/socket_types.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>

namespace velder::net::detail {

// One buffer as a mutable buffer sequence of its own type, and the flag the
// read sets when it empties the socket by the count alone (and clears when
// it leaves bytes to read).
struct DrainAwareBuffer {
    boost::asio::mutable_buffer buffer;
    std::atomic<bool>* unverified = nullptr;
    const boost::asio::mutable_buffer* begin() const noexcept { return &buffer; }
    const boost::asio::mutable_buffer* end() const noexcept { return &buffer + 1; }
};

// Asks the kernel to note, with each read of the TCP socket `fd`, what is
// left to read. False when it cannot (reads then work as plain ones).
bool enable_read_rest_notes(int fd) noexcept;

// `emptied`: bytes were read and the count says none are left (a pending
// reset aside); `ended`: the end of the stream (eof), which the reactor
// reports only once; `done`: bytes with more to come, or an error.
enum class ReadOutcome { would_block, done, emptied, ended };

// One non-blocking read of a stream socket into `buffer`, as Asio's own
// (the end of the stream as eof, interrupted reads retried), that also says
// whether the socket was left with nothing to read. One system call.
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
          unverified_(buffers.unverified),
          flags_(flags) {}

    static status do_perform(reactor_op* base) {
        auto* o = static_cast<reactive_socket_recv_op_base*>(base);
        using velder::net::detail::ReadOutcome;
        const ReadOutcome outcome =
            velder::net::detail::read_noting_rest(o->socket_, o->buffer_, o->flags_, o->ec_, o->bytes_transferred_);
        if (outcome == ReadOutcome::would_block) return not_done;
        if (o->unverified_ != nullptr)
            o->unverified_->store(outcome == ReadOutcome::emptied, std::memory_order_relaxed);
        return outcome == ReadOutcome::done ? done : done_and_exhausted;
    }

private:
    socket_type socket_;
    boost::asio::mutable_buffer buffer_;
    std::atomic<bool>* unverified_;
    socket_base::message_flags flags_;
};

}  // namespace boost::asio::detail
