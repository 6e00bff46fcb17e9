#pragma once
// Copying bytes both ways between two split streams until the connection is
// over.
//
//   std::optional<std::string> failure = co_await relay_both_ways(std::move(client), std::move(server));
//
// A direction whose reader reaches the end passes the end on (the writer's
// peer reads eof) and the other direction keeps going, so a workload that
// half-closes after its request still gets the whole response. The relay is
// over when both directions reached their end, or at once when one fails:
// the other is then cancelled.
#include <cstddef>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "proxy/protocols/tcp/protocol_identification.hpp"
#include "net/byte_stream.hpp"

namespace velder::proxy {

inline constexpr std::size_t kRelayBufferBytes = 8192;

// Reads and writes through one 8192-byte buffer until the reader's end
// (then shuts the writer's sending side) or the first error. The halves are
// by reference: the caller owns the stream and co_awaits this at once.
boost::asio::awaitable<boost::system::error_code> copy_one_way(net::ByteReader& reader, net::ByteWriter& writer);

// The two copies run on one strand, so the halves of a stream are never used
// from two threads at once. Gives the text of the first failure, if any.
boost::asio::awaitable<std::optional<std::string>> relay_both_ways(SplitStream client, SplitStream server);

}  // namespace velder::proxy
