#pragma once
// Serving HTTP on one workload stream until the connection ends or has
// carried no new request for the idle limit.
//
// Everything of a connection runs on the strand of the task that calls
// these: the stream, a TLS layer over it and the idle close, so that a
// stream is never read and written from two threads at once.
#include <chrono>
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "net/byte_stream.hpp"
#include "proxy/protocols/http/http_service.hpp"

namespace velder::proxy {

// Stopped: the agent's stop closed it, between two requests or at the drain's end.
enum class ServeOutcome { ConnectionEnded, IdleTimeout, Stopped };

// Serves until the connection ends (the peer closed, an error, a CONNECT
// took the stream over) or `idle_limit` has passed since the last request
// began. An error of the connection is logged at warn here. Once the
// environment's drain stops, a response goes out with "Connection: close"
// (HTTP/2: GOAWAY), a connection waiting for its next request closes, and
// whatever is left at the drain's end is cut off.
boost::asio::awaitable<ServeOutcome> serve_http1_until_idle(net::BoxedStream stream,
                                                            std::shared_ptr<ServiceEnvironment> env,
                                                            std::shared_ptr<LastActivity> last_activity,
                                                            std::chrono::seconds idle_limit);

// HTTP/1.1 requests one after another on the stream, or HTTP/2 streams side
// by side when it opens with the connection preface (prior knowledge, also
// inside a decrypted tunnel); the error text of a failed connection.
boost::asio::awaitable<tl::expected<void, std::string>> serve_http_connection(net::BoxedStream stream,
                                                                              std::shared_ptr<ServiceEnvironment> env);

}  // namespace velder::proxy
