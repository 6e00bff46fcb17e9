#pragma once
// HTTP/1.1 over a byte stream, both sides, bodies streamed both ways.
//
// Server side (a workload's connection):
//   H1Server server(std::move(stream), limits);
//   for (;;) {
//       auto request = co_await server.read_request();     // head now, body pulled later
//       if (!request) { /* 400, 431: see the error's kind */ break; }
//       if (!*request) break;                              // no further request
//       Response response = ...;                           // filters, forwarding
//       auto written = co_await server.write_response(std::move(response));
//       if (!written || !server.keep_alive()) break;
//   }
//   // After a CONNECT or Upgrade head: auto tunnel = server.take_stream();
//
// Client side (a connection to a server):
//   H1Client client(std::move(stream), limits);
//   co_await client.write_request(std::move(head), std::move(body));
//   auto response = co_await client.read_response();       // final head; body streams
//
// Each message stops at its own end: bytes after it stay buffered for the
// next message, or for take_stream() after a CONNECT or Upgrade (net::prepend
// puts them in front of the stream). One read and one write may run at the
// same time (a request body still arriving while the response goes out);
// otherwise one operation at a time. A write builds its head when called
// and writes when awaited: await it at once.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "http/error.hpp"
#include "http/message.hpp"
#include "net/byte_stream.hpp"

namespace velder::http {

struct H1Limits {
    // Request or status line and fields, in bytes.
    std::size_t max_head_bytes = 64 * 1024;
    // Fields of a head (and of a trailer section); none: no limit.
    std::optional<std::size_t> max_fields = 100;
    // A larger received body fails with BodyTooLarge when it is read (an
    // announced larger Content-Length fails the first read); none: no limit.
    std::optional<std::uint64_t> max_body_bytes = std::nullopt;
};

namespace detail {
class Wire;
struct Outgoing;
class ClientEnd;
}

class H1Server {
public:
    H1Server(net::BoxedStream stream, H1Limits limits);
    ~H1Server();
    H1Server(const H1Server&) = delete;
    H1Server& operator=(const H1Server&) = delete;

    // The next request: its head, and its body as a stream that pulls from
    // this connection. Beside Beast's checks (differing Content-Length
    // values, Content-Length with chunked, bare CR, control bytes), a
    // request with obsolete line folding (in its head or its trailer
    // section), a Transfer-Encoding that its grammar cannot read, that
    // applies chunked more than once or not last, or that comes in an
    // HTTP/1.0 request fails with Protocol; one that names a coding beside
    // chunked fails with Unsupported. nullopt when no further request comes:
    // the peer closed between requests, or the last exchange ended reuse.
    boost::asio::awaitable<tl::expected<std::optional<Request>, Error>> read_request();

    // An interim response (100 Continue) to the current request.
    boost::asio::awaitable<tl::expected<void, Error>> write_interim(ResponseHead head);

    // The response to the current request. Content-Length and
    // Transfer-Encoding of the head are replaced by the framing of the body:
    // a known length, else chunked (HTTP/1.1 peer) or the end of the
    // connection (HTTP/1.0 peer). Transfer codings other than chunked that
    // the head names stay, followed by chunked (an HTTP/1.0 peer cannot
    // take them: Protocol). Responses that carry no body (to HEAD,
    // 1xx, 204, 304, 2xx to CONNECT) keep their head as given (but for
    // Transfer-Encoding to an HTTP/1.0 peer) and send no body; a streamed
    // body is still read to its end before the response counts as written.
    // The connection is not reused when the request asked so, the body
    // ended by closing, or the request body was not read to its end by the
    // response's end (only a response of 400 and above, written before,
    // says so in its head: others may go out while the body is still read);
    // such a response ends with the stream's write side shut (over TLS a
    // close_notify), and with request bytes unread, they are read and
    // dropped for a few seconds before the close (a bounded number). While
    // the request body's source is still held (an exchange relays it, the
    // answer going out meanwhile), nothing here reads the stream, and the
    // head does not say "close" (a peer would stop its upload): the
    // dropping, and the close, begin once the relay has let go. A body that
    // breaks off fails the write; when it ran to the close, or the request
    // had a body, the stream is aborted (a reset), so that the peer cannot
    // take it, or its upload, for whole. A response written while the request body is still
    // read fails as soon as the peer leaves (a reset, or its end before the
    // body's), even when nothing reads the body meanwhile.
    boost::asio::awaitable<tl::expected<void, Error>> write_response(Response response);

    // Whether another request may follow on this connection.
    bool keep_alive() const noexcept;

    // Watches the peer from now on: `on_leave(reset)` runs once, on the
    // connection's executor, when it leaves while one of its requests is
    // under way; its end of sending with its requests sent whole is a
    // half-close, served as if the end had not come (see
    // h1_client_end.hpp). `reset`: the request's server connection is to
    // be reset (the peer reset, or cut its body short), else closed behind
    // the request. Takes no byte; nothing after take_stream() or close().
    void watch_peer(std::function<void(bool reset)> on_leave);
    // The peer left while a request of its was under way.
    bool peer_left() const noexcept;

    // The stream with the bytes read beyond the last head put back in front
    // (a CONNECT tunnel, an upgraded protocol). The server is done after it.
    net::BoxedStream take_stream();
    void close() noexcept;

private:
    boost::asio::awaitable<tl::expected<void, Error>> send_response(detail::Outgoing message, bool ends_connection,
                                                                    bool upgraded);
    boost::asio::awaitable<tl::expected<void, Error>> finish_body(detail::Outgoing& message);
    bool body_unread() const noexcept;
    bool body_relayed() const noexcept;
    boost::asio::awaitable<void> discard_unread();
    boost::asio::awaitable<void> linger();
    boost::asio::awaitable<boost::system::error_code> drop_incoming();

    std::shared_ptr<detail::Wire> wire_;
    std::string out_spare_;        // the last response's buffer, for the next
    bool method_head_ = false;     // the current request's method is HEAD
    bool method_connect_ = false;  // ... is CONNECT
    Version version_ = 11;     // of the current request
    bool request_keep_alive_ = false;
    bool request_had_body_ = false;  // the current request's body came from the stream
    bool keep_alive_ = true;
    std::uint64_t message_ = 0;
    std::shared_ptr<detail::ClientEnd> end_;  // what the peer's end means
};

class H1Client {
public:
    H1Client(net::BoxedStream stream, H1Limits limits);
    ~H1Client();
    H1Client(const H1Client&) = delete;
    H1Client& operator=(const H1Client&) = delete;

    // Sends a request. Content-Length and Transfer-Encoding of the head are
    // replaced by the framing of the body: its length when known, else
    // chunked; no body, no framing field.
    // The head is read before this returns: the caller keeps it (to send
    // it again, say).
    boost::asio::awaitable<tl::expected<void, Error>> write_request(const RequestHead& head, Body body);

    // The final response to the last request (interim 1xx responses other
    // than 101 are skipped); its body streams from this connection. A
    // response to HEAD, a 1xx, 204 and 304, and a 2xx to CONNECT have none.
    // A Transfer-Encoding whose final coding is not chunked makes the body
    // run to the end of the connection, whatever Content-Length says; one
    // that its grammar cannot read fails with Protocol. Fields that must
    // not come from a trailer section (framing, routing, authentication,
    // content format) are left out of the received trailers, on both sides.
    boost::asio::awaitable<tl::expected<Response, Error>> read_response();
    // The same, set in `out` as the read ends: for a caller whose frame
    // lives long (a request body that goes out meanwhile), which then holds
    // no result of its own beside `out`.
    boost::asio::awaitable<void> read_response_into(std::optional<tl::expected<Response, Error>>& out);

    // Whether another request may be sent: the response was read to its end
    // and neither side asked to close.
    bool reusable() const noexcept;
    // Whether the connection ends after the last response: it said so
    // (Connection: close, an HTTP/1.0 server), or its body runs to the close.
    bool closing() const noexcept { return !keep_alive_; }
    // Whether the last final answer itself said that its connection ends
    // (Connection: close, an HTTP/1.0 server, a body that runs to the
    // close): unlike closing(), not set by a request's write that failed.
    bool answer_says_close() const noexcept { return answer_says_close_; }
    // After read_response failed: the server had begun to answer (an
    // interim response, or part of the final head) when it broke off.
    bool answer_began() const noexcept { return answer_began_; }
    // Whether a reusable connection that sat idle is still open: the server
    // has sent nothing since (neither a byte nor its end). Never waits; on
    // false the connection must be dropped.
    bool idle_and_open();

    // The stream with the bytes read beyond the last head put back in front
    // (after a 2xx to CONNECT or a 101). The client is done after it.
    net::BoxedStream take_stream();
    void close() noexcept;

private:
    boost::asio::awaitable<tl::expected<void, Error>> send_request(detail::Outgoing message);
    // read_response_into's steps, outside its frame (which lives as long as
    // the server takes to answer; read_response awaits it too): a read taken
    // into the head, and the response the final head makes (or its failure,
    // or the end before one).
    [[gnu::noinline]] void read_into_head(tl::expected<bool, Error>& head, const net::IoResult& io);
    [[gnu::noinline]] void set_response(std::optional<tl::expected<Response, Error>>& out,
                                        tl::expected<bool, Error>& head, bool head_request, bool connect);
    // A head read (begin_head, head_read) that is an interim answer, which
    // precedes the final one.
    bool interim(const tl::expected<bool, Error>& head);

    std::shared_ptr<detail::Wire> wire_;
    std::string out_spare_;         // the last request's buffer, for the next
    bool head_request_ = false;     // the last request's method was HEAD
    bool connect_request_ = false;  // ... was CONNECT
    bool answer_began_ = false;     // see answer_began()
    bool answer_says_close_ = false;  // see answer_says_close()
    bool keep_alive_ = true;
    std::uint64_t message_ = 0;
};

}  // namespace velder::http
