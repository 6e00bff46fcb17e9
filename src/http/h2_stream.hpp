#pragma once
// HTTP messages and byte streams on the streams of an H2Connection. Call on
// the connection's strand.
//
// Server:
//   Request request = h2_request(conn, stream);             // body pulls DATA
//   co_await h2_write_response(conn, stream, std::move(response));
//   auto tunnel = h2_byte_stream(conn, stream);             // a CONNECT stream
// Client:
//   auto stream = co_await h2_send_request(conn, std::move(request));
//   auto response = co_await h2_read_response(conn, *stream);
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "http/h2_connection.hpp"
#include "http/message.hpp"
#include "net/byte_stream.hpp"

namespace velder::http {

// Server: the request whose head arrived on `stream`: method, target (:path,
// or :authority for CONNECT), authority, scheme, version 20, the regular
// fields (moved out of the stream: made once per stream); its body streams
// from the stream's DATA.
Request h2_request(const std::shared_ptr<H2Connection>& conn, const std::shared_ptr<H2Stream>& stream);

// Server: a request that announced an empty body (content-length: 0) on a
// head without END_STREAM is whole only once the stream ends: waits for
// that, and gives false when the stream ended otherwise (DATA beyond the
// announced length resets it). True at once for any other request. (A
// body of announced length N holds back its last bytes the same way.)
// Asked after h2_request, which reads the announced length.
boost::asio::awaitable<bool> h2_await_announced_empty_body(std::shared_ptr<H2Connection> conn,
                                                           std::shared_ptr<H2Stream> stream);

// Server: the response. Field names go out in lower case; fields HTTP/2
// forbids (Connection and those it names, Keep-Alive, Proxy-Connection,
// Transfer-Encoding, Upgrade; TE other than "trailers") are left out; a
// body of known length gets its content-length, and content-length is left
// out elsewhere but on answers to HEAD and on 304. Responses to HEAD, 1xx,
// 204 and 304 carry no DATA. A body sent as no DATA (those, or an empty
// one) is still read to its end before this completes, while the
// response has ended already. A body that fails resets the stream
// (INTERNAL_ERROR), also one sent as no DATA: a client never sees a
// broken-off body, or an answer to an upload broken off, as complete.
// The response is used where it lies (no copy in the caller's frame beside
// the one in this one's): await the call in the statement that makes it.
boost::asio::awaitable<tl::expected<void, Error>> h2_write_response(std::shared_ptr<H2Connection> conn,
                                                                    std::shared_ptr<H2Stream> stream,
                                                                    Response&& response);

// Server: after the whole response was handed over, a request body the
// peer is still sending is not wanted: once the response's end is out,
// RST_STREAM NO_ERROR asks the peer to stop (the stream's window and its
// concurrency slot come free).
boost::asio::awaitable<void> h2_stop_request_body(std::shared_ptr<H2Connection> conn,
                                                  std::shared_ptr<H2Stream> stream);

// Client: opens a stream for the request (:method, :scheme, :authority and
// :path from its head; :path and :scheme are left out for CONNECT) and sends
// its body.
boost::asio::awaitable<tl::expected<std::shared_ptr<H2Stream>, Error>> h2_send_request(
    std::shared_ptr<H2Connection> conn, Request request);
// Client: the final response of the stream; its body streams.
boost::asio::awaitable<tl::expected<Response, Error>> h2_read_response(std::shared_ptr<H2Connection> conn,
                                                                       std::shared_ptr<H2Stream> stream);

// The stream's DATA both ways as a byte stream (a CONNECT tunnel): reads
// give what the peer sends (eof at its END_STREAM), writes send DATA,
// shutdown_write ends our side, close resets the stream unless it is over.
net::BoxedStream h2_byte_stream(std::shared_ptr<H2Connection> conn, std::shared_ptr<H2Stream> stream);

}  // namespace velder::http
