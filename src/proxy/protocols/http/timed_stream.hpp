#pragma once
// A stream whose every read and write must finish within its limit: a late
// one fails with asio::error::timed_out and closes the stream underneath, so
// that every later operation fails with timed_out as well. try_read_some and
// shutdown_write never wait and have no limit.
//
//   net::BoxedStream s = timed_stream(std::move(server), 120s, 120s);
//
// Its reads can be held (ReadHold, which the stream implements): a response
// read while the request is still being sent has not stalled, however long
// the sender waits for the bytes it sends. A held read waits without a
// limit; its limit counts from the moment the hold ends.
//
// Its reads can also be made on behalf of a workload (WaitWatching, which
// the stream implements; see workload_presence.hpp): a workload that leaves
// while one waits closes the stream.
#include <chrono>
#include <cstdint>

#include "net/byte_stream.hpp"

namespace velder::proxy {

class ReadHold {
public:
    virtual ~ReadHold() = default;
    // Call on the strand the stream's operations run on.
    virtual void hold_reads(bool held) noexcept = 0;
};

// What the stream's writes have reported written, in all (the bytes of the
// results they returned): a timed stream implements it too.
class WriteTally {
public:
    virtual ~WriteTally() = default;
    virtual std::uint64_t bytes_written() const noexcept = 0;
};

net::BoxedStream timed_stream(net::BoxedStream inner, std::chrono::steady_clock::duration read_limit,
                              std::chrono::steady_clock::duration write_limit);

}  // namespace velder::proxy
