#pragma once
// The one byte-stream interface that protocol code reads and writes through:
// an accepted workload connection, a connection to a server, a TLS stream
// over either, a decrypted tunnel, an HTTP/2 CONNECT stream. Relaying,
// sniffing, HTTP/1.1 and HTTP/2 are written once for all of them.
//
//   BoxedStream s = box_tcp_stream(std::move(socket));
//   IoResult r = co_await s->read_some(asio::buffer(buf));   // r.ec == eof at the end
//   IoResult now = s->try_read_some(asio::buffer(buf));      // never waits
//   IoResult out = s->try_write_some(asio::buffer(head));    // never waits either
//   s = prepend(std::move(s), std::move(already_read));     // read again first
//
// A stream allows one read and one write in flight at the same time, each
// from its own task (the two directions of a relay); it is not made for two
// concurrent reads or two concurrent writes.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace velder::net {

struct IoResult {
    boost::system::error_code ec;
    std::size_t bytes = 0;
};

// How a peer has ended its side of a stream, as far as the stream can tell
// without taking a byte.
struct PeerEnd {
    bool reset = false;  // a reset or an error: nothing more will be read
    // Bytes still there to read behind the end: at most this many for a
    // stream that decodes them (TLS records).
    std::uint64_t unread = 0;
    // What is unread holds data for certain: not so for the few bytes of
    // what may be only the peer's closing record (a TLS close_notify).
    bool unread_is_data = false;
};

class ByteReader {
public:
    virtual ~ByteReader() = default;
    // Some bytes (at least one for a non-empty buffer), or an error;
    // asio::error::eof once the peer has finished sending (a TLS peer that
    // closes without close_notify counts as finished).
    virtual boost::asio::awaitable<IoResult> read_some(boost::asio::mutable_buffer buffer) = 0;
    // One attempt that never waits: only bytes the stream holds or can read
    // at this instant. asio::error::would_block when there are none yet; 0
    // bytes and eof at the end of the stream.
    virtual IoResult try_read_some(boost::asio::mutable_buffer buffer) = 0;
    // Waits until a read would not wait (bytes, the end or an error: the read
    // tells which) or `deadline` has passed, and takes nothing, so that a
    // reader sets up its buffers and state only once there is something to
    // read. False: the deadline passed first. A stream that cannot tell
    // gives true at once.
    virtual boost::asio::awaitable<bool> wait_readable(std::chrono::steady_clock::time_point deadline);
    // For a stream that sits unused (a kept-alive connection in a pool):
    // calls `on_event` once, on the stream's executor, when a read would not
    // wait (bytes, the end or an error) or `until` has passed, whichever
    // comes first; never after unwatch_readable(), a close or the stream's
    // end. No other operation may run while watched. False when the stream
    // cannot watch (nothing will be called).
    virtual bool watch_readable(std::chrono::steady_clock::time_point until, std::function<void()> on_event);
    // Stops a watch; its callback will not be called. Idempotent.
    virtual void unwatch_readable() noexcept {}
    // The peer's end as the stream shows it at this instant, never waiting
    // and taking no byte: none while the peer still sends (or the stream
    // cannot tell). May run beside a read.
    virtual std::optional<PeerEnd> peer_end_now() { return std::nullopt; }
    // Calls `on_change`, on the stream's executor, whenever the peer may
    // have ended its sending or reset the stream, and once soon where it
    // has already; never after unwatch_peer_end(), a close or the stream's
    // end. Takes no byte and costs nothing while the peer sends, so a
    // reader may run beside it. One watch at a time (a new one replaces
    // the last). False: the stream cannot watch.
    virtual bool watch_peer_end(std::function<void()> on_change) {
        (void)on_change;
        return false;
    }
    // Stops that watch. Idempotent.
    virtual void unwatch_peer_end() noexcept {}
};

class ByteWriter {
public:
    virtual ~ByteWriter() = default;
    // The whole buffer, or an error.
    virtual boost::asio::awaitable<IoResult> write_all(boost::asio::const_buffer buffer) = 0;
    // One attempt that never waits: as many bytes as the stream takes at
    // this instant, without yielding to the executor. asio::error::would_block
    // when it takes none now, or cannot write without waiting (a stream that
    // frames what it writes); write_all then sends the rest.
    virtual IoResult try_write_some(boost::asio::const_buffer buffer);
    // Signals the end of what this side sends (the peer reads eof).
    virtual boost::asio::awaitable<boost::system::error_code> shutdown_write() = 0;
};

class ByteStream : public ByteReader, public ByteWriter {
public:
    // Aborts pending operations; later ones fail. Idempotent.
    virtual void close() noexcept = 0;
    // Closes so that the peer sees a failure, not a finished stream (a TCP
    // reset where the transport allows it): for a message cut short whose
    // framing is the end of the stream. Idempotent.
    virtual void abort() noexcept { close(); }
};

using BoxedStream = std::unique_ptr<ByteStream>;
using BoxedReader = std::unique_ptr<ByteReader>;
using BoxedWriter = std::unique_ptr<ByteWriter>;

// What runs around each asynchronous read of a stream that takes hooks (a
// time limit on a socket's reads): within the read's own operation, without
// a coroutine frame of the hooks' own.
class ReadHooks {
public:
    // Before the read starts, with the executor of the coroutine that awaits
    // it: a result instead of reading (the read does not start), or none.
    virtual std::optional<IoResult> start(const boost::asio::any_io_executor& ex) = 0;
    // As the read ends (however it does, a cancelled one included), before
    // the awaiting coroutine resumes: the result it gets.
    virtual IoResult finish(IoResult result) noexcept = 0;

protected:
    ~ReadHooks() = default;
};

// A stream whose reads can carry hooks (see ReadHooks); found by a
// dynamic_cast on a stream.
class HookedReader {
public:
    virtual ~HookedReader() = default;
    // As read_some, with `hooks` (which outlive the read) run around it.
    virtual boost::asio::awaitable<IoResult> read_some_hooked(boost::asio::mutable_buffer buffer, ReadHooks& hooks) = 0;
};

// Opens, now, what watches the peers' ends of the sockets run by the
// context of `ex` (see ByteReader::watch_peer_end): one descriptor for the
// context's life, made as the process starts rather than with a first
// connection. False where it cannot be made (watches then fail).
bool open_peer_end_watches(const boost::asio::any_io_executor& ex);

// A connected TCP socket as a stream (switched to non-blocking mode so that
// try_read_some never waits).
BoxedStream box_tcp_stream(boost::asio::ip::tcp::socket socket);

// The stream with `bytes` put back in front of it: reads return them first,
// then what the stream itself delivers. For bytes taken off a stream before
// the code that owns the rest of it runs (the HTTP/2 preface, protocol
// identification, what a workload sends right after a CONNECT head).
// Nothing to put back returns the stream itself.
BoxedStream prepend(BoxedStream stream, std::vector<std::uint8_t> bytes);

// The two halves of a stream. They share it (and close it when both are
// gone); each may be used from its own task.
struct SplitStream {
    BoxedReader reader;
    BoxedWriter writer;
};
SplitStream split(BoxedStream stream);

}  // namespace velder::net
