#pragma once
// The listening side of the proxy: one TCP server per protocol listener,
// one task per accepted connection (from its first byte on, for a protocol
// whose clients speak first).
//
//   auto server = new_tcp_server({options->velder_listener_ip, proxy_ports().at(kHttpPortName)}, handler);
//   boost::system::error_code bind_error = co_await run_tcp_server(server);  // returns only when bind fails
//
// Every connection counts in the active-connections gauge under the server's
// configured port from its accept for as long as the handler serves it. A
// handler whose clients speak first (silent_limit) gets the connection only
// once its first byte has come: an idle connection holds no task until then.
#include <chrono>
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <tl/expected.hpp>

#include "net/ip.hpp"
#include "proxy/connections/connection_protocol_handler.hpp"
#include "proxy/connections/workload_drain.hpp"

namespace velder::proxy {

inline constexpr const char* kTcpServerLogTarget = "korvel_proxy::tcp_server";

// Alive until the process ends once the server runs: connection tasks keep
// their own reference.
struct TcpServer {
    net::SocketAddress listen_addr;
    std::shared_ptr<ProtocolHandler> handler;
    // The listener and its connections waiting for their first byte belong
    // to it: a stop closes them. None: nothing stops them.
    std::shared_ptr<WorkloadDrain> drain;
};

using TcpServerHandle = std::shared_ptr<const TcpServer>;

TcpServerHandle new_tcp_server(net::SocketAddress listen_addr, std::shared_ptr<ProtocolHandler> handler,
                               std::shared_ptr<WorkloadDrain> drain = nullptr);

// Binds, logs "<name> handler started on address <addr>.", then accepts,
// spawning a detached connection task per connection, until the server's
// drain stops (no error then; nothing is bound once it has stopped). Gives
// the bind error unchanged (unlogged) when binding fails; otherwise it ends
// only by cancellation (it then throws operation_aborted).
boost::asio::awaitable<boost::system::error_code> run_tcp_server(TcpServerHandle server);

// The body of one connection task: raises the gauge for the configured port,
// lets the handler serve the boxed stream, and lowers the gauge once the
// handler is done (also when it throws or the task is cancelled).
boost::asio::awaitable<void> handle_accepted_connection(boost::asio::ip::tcp::socket stream,
                                                        net::SocketAddress client_addr, TcpServerHandle server);

// For a handler with a silent limit: counts the connection from now on and
// waits, without a task, until the socket is readable (bytes, its end or an
// error), then spawns the connection task; after the silent limit without a
// byte, a task lets the handler say so and closes the connection instead.
// A stop of the server's drain closes a connection still waiting, silently:
// it has asked for nothing yet.
void wait_for_first_byte(boost::asio::ip::tcp::socket socket, net::SocketAddress client_addr, TcpServerHandle server);

struct AcceptedSocket {
    boost::asio::ip::tcp::socket socket;
    net::SocketAddress client_addr;
};

// Where the accept loop takes its connections from (a bound acceptor in
// production; tests put failures in between).
class ConnectionSource {
public:
    virtual ~ConnectionSource() = default;
    virtual boost::asio::awaitable<tl::expected<AcceptedSocket, boost::system::error_code>> accept() = 0;
    // Waits `pause` before the next accept after the process ran out of
    // resources (a timer in production; tests count the pauses instead).
    virtual boost::asio::awaitable<void> wait(std::chrono::milliseconds pause);
};

// How long the accept loop pauses after running out of descriptors or memory.
inline constexpr std::chrono::milliseconds kExhaustedAcceptPause{100};

// The loop of run_tcp_server after the bind: an accept error is logged at
// warn and the loop goes on, at once, or after kExhaustedAcceptPause when the
// process or system ran out of descriptors or memory. Ends when an accept
// fails once the server's drain has stopped (the source's close), else only
// by cancellation. `source` is by reference: the caller owns it and co_awaits
// this at once.
boost::asio::awaitable<void> run_accept_loop(TcpServerHandle server, ConnectionSource& source);

net::SocketAddress to_socket_address(const boost::asio::ip::tcp::endpoint& endpoint);
boost::asio::ip::tcp::endpoint to_tcp_endpoint(const net::SocketAddress& address);

}  // namespace velder::proxy
