#pragma once
// A stream whose every read and write must finish within its limit: a late
// one fails with asio::error::timed_out and closes the stream underneath, so
// that every later operation fails with timed_out as well. try_read_some and
// shutdown_write never wait and have no limit.
//
//   net::BoxedStream s = timed_stream(std::move(server), 120s, 120s);
#include <chrono>

#include "net/byte_stream.hpp"

namespace velder::proxy {

net::BoxedStream timed_stream(net::BoxedStream inner, std::chrono::steady_clock::duration read_limit,
                              std::chrono::steady_clock::duration write_limit);

}  // namespace velder::proxy
