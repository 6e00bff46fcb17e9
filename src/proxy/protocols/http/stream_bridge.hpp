#pragma once
// The listener and the tunnel code still hand out the proxy's own byte
// stream while the HTTP kit reads and writes net's; both interfaces are the
// same, so these wrappers only forward. They go once the proxy uses net's
// stream throughout.
#include "net/byte_stream.hpp"
#include "proxy/protocol_stream.hpp"

namespace velder::proxy {

net::BoxedStream to_net_stream(BoxedStream stream);
BoxedStream to_proxy_stream(net::BoxedStream stream);

}  // namespace velder::proxy
