#pragma once
// One forwarded request's exchange with its server: over a kept-alive
// connection of the pool when one is open for the same origin, else over a
// new one. The response body streams from the connection, which goes back
// to the pool once the body has been read to its end (and neither side asked
// to close).
//
// The response is read while the request body is written. A server's final
// answer given before it read the whole body is what the workload gets at
// once: one that refuses (400 and above: 401, 413) stops the body, whose
// rest is not sent (the connection then closes); any other (an upload
// acknowledged early, an echo, one that says its connection ends) is relayed
// as it comes while the whole body still goes out, and ends only once the
// body has (the connection is not reused). A server that then breaks the
// body off, although its answer kept its connection, makes that answer
// fail at its end: the workload learns that its upload did not arrive.
// A body that fails on the workload's side (cut short, broken framing) is
// never passed on as complete: the exchange is abandoned, the connection
// reset, and the error says so (`workload_body`). A request the workload
// gives up (its task cancelled, its answer dropped unfinished) while the
// body still goes out ends the connection with a reset as well; one whose
// body went out whole closes it.
//
// A request that meets a pooled connection the server has meanwhile closed
// is sent again on a new connection when it can be sent again (no body, or
// a body held in memory) and it is idempotent or none of its bytes had been
// written; otherwise the failure is the caller's, as for any other.
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "http/message.hpp"
#include "net/ip.hpp"
#include "net/url.hpp"
#include "proxy/protocols/http/request_sender.hpp"

namespace velder::proxy {

struct OriginReply {
    http::Response response;
    net::SocketAddress peer;
};

// Where an exchange's outcome goes: `deliver` is called with it once, as the
// exchange ends and before its awaitable completes, in the exchange's own
// frame (a caller that only hands the outcome on needs no coroutine of its
// own). The rest is the caller's, handed back to `deliver`; what the
// pointers point at is kept until the exchange ends.
class WorkloadPresence;

struct ReplyTo {
    void* first = nullptr;
    void* second = nullptr;
    http::Version workload_version = 11;
    void (*deliver)(const ReplyTo& to, tl::expected<OriginReply, ForwardingError> reply) = nullptr;
    // Where set, a response is handed to this instead, where it lies (the
    // callee moves it on): it is not moved into a reply first.
    void (*deliver_response)(const ReplyTo& to, http::Response& response, const net::SocketAddress& peer) = nullptr;
    // The workload connection the request came on, where it is watched for
    // leaving while the server's answer is awaited (workload_presence.hpp).
    WorkloadPresence* workload = nullptr;
};

// `url` is absolute with an http or https scheme; `head` is what goes on the
// wire. A new connection goes to none of the addresses `is_own_listener`
// names (see open_server_stream). The error text says what failed ("error
// trying to connect: ...", "error sending request: ...", "error reading
// response: ...", "error reading request body: ...").
//
// `limits` and `is_own_listener` are borrowed: the caller awaits this at
// once and keeps them until it completes.
boost::asio::awaitable<void> exchange_with_origin(std::shared_ptr<const net::Url> url, http::RequestHead head,
                                                  http::Body body, const ForwardingLimits& limits,
                                                  const OwnListenerCheck& is_own_listener, ReplyTo to);

// The same, giving the outcome as its result. Every argument is borrowed:
// the caller awaits this at once and keeps them until it completes; `head`
// and `body` are consumed.
boost::asio::awaitable<tl::expected<OriginReply, ForwardingError>> exchange_with_origin(
    const net::Url& url, http::RequestHead&& head, http::Body&& body, const ForwardingLimits& limits,
    const OwnListenerCheck& is_own_listener);

}  // namespace velder::proxy
