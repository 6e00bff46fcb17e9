#pragma once
// The loopback service endpoint: GET /health, POST /write-pcap-file,
// POST /iptables/loaded, and, when their options are set, POST /quit and
// POST /flush-events.
//
//   auto listener = bind_service_listener(ex, args->service_port);   // start-up, before the final wait
//   if (!listener) co_return fail(listener.error());                 // "Unable to bind to service port: ..."
//   auto server = run_service_server(std::move(*listener), args, std::move(termination_tx),
//                                    iptables_loaded, std::move(flush_request_tx),
//                                    std::move(endpoint_flush_done_rx));
//   // the final wait drives `server` until the agent ends
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <tl/expected.hpp>

#include "app/flush_requester.hpp"  // FlushRequester, FlushCompleted
#include "http/endpoint_stream.hpp"
#include "runtime/notify.hpp"
#include "runtime/queue.hpp"
#include "types/enums.hpp"
#include "types/options_store.hpp"

namespace velder::app {

using TerminationSender = runtime::QueueSender<types::TerminationStrategy>;       // capacity 1
using FlushRequestSender = runtime::QueueSender<FlushRequester>;                  // capacity 2
using FlushCompletionReceiver = runtime::QueueReceiver<FlushCompleted>;           // capacity 1

// The endpoint's outcome: nothing, or the HTTP server's I/O error text.
using ServiceServerResult = tl::expected<void, std::string>;

// A listener on 127.0.0.1:`service_port` (address reuse on, listening), or the
// error "Unable to bind to service port: " followed by the system's error text.
// Port 0 picks a free port (tests).
tl::expected<boost::asio::ip::tcp::acceptor, std::string> bind_service_listener(
    const boost::asio::any_io_executor& executor, std::uint16_t service_port);

// Serves the endpoint on `listener` (bound and listening) until the server
// ends: only when the listener itself fails for good, or when the caller
// cancels it. Nothing happens before the first resume. The endpoint keeps
// every channel end it was given, used or not, until it ends: the
// termination queue stays open while it runs even when /quit is off.
// Requests carrying an Origin header, a Sec-Fetch-Site other than "none" or a
// Host other than localhost, 127.0.0.1 or [::1] are refused with 403.
// `limits` bound the connections (how many at once, idle and request time,
// head size).
boost::asio::awaitable<ServiceServerResult> run_service_server(boost::asio::ip::tcp::acceptor listener,
                                                               types::VelderArgsHandle args,
                                                               TerminationSender termination,
                                                               std::shared_ptr<runtime::Notify> iptables_loaded,
                                                               FlushRequestSender flush_requests,
                                                               FlushCompletionReceiver flush_completions,
                                                               http::EndpointLimits limits = {});

}  // namespace velder::app
