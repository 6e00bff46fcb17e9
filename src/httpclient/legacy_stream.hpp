#pragma once
// The connection that open_connection() gives, seen as the kit's byte
// stream. It goes once connections are opened as net::ByteStream directly.
#include <memory>

#include "httpclient/byte_stream.hpp"
#include "net/byte_stream.hpp"

namespace velder::httpclient::detail {

net::BoxedStream as_net_stream(std::unique_ptr<ByteStream> stream);

}  // namespace velder::httpclient::detail
