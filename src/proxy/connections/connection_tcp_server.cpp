#include "proxy/connections/connection_tcp_server.hpp"

#include <atomic>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/errc.hpp>
#include <boost/system/system_error.hpp>

#include "logging/log.hpp"
#include "proxy/connections/connection_active_gauge.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"

namespace velder::proxy {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

class AcceptorSource final : public ConnectionSource {
public:
    explicit AcceptorSource(std::shared_ptr<tcp::acceptor> acceptor) : acceptor_(std::move(acceptor)) {}

    asio::awaitable<tl::expected<AcceptedSocket, boost::system::error_code>> accept() override {
        tcp::endpoint peer;
        // Each connection goes to the next worker of the runtime in turn.
        auto worker = runtime::spread_executor(acceptor_->get_executor());
        auto [ec, socket] = co_await acceptor_->async_accept(worker, peer, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return tl::unexpected(ec);
        co_return AcceptedSocket{std::move(socket), to_socket_address(peer)};
    }

private:
    // Shared with the drain's callback, which closes it on a stop.
    std::shared_ptr<tcp::acceptor> acceptor_;
};

tl::expected<tcp::acceptor, boost::system::error_code> bind_listener(const asio::any_io_executor& ex,
                                                                      const net::SocketAddress& address) {
    const tcp::endpoint endpoint = to_tcp_endpoint(address);
    tcp::acceptor acceptor(ex);
    boost::system::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(tcp::acceptor::max_listen_connections, ec);
    if (ec) return tl::unexpected(ec);
    return acceptor;
}

// Counts the connection for exactly as long as it lives, however it ends;
// moves with the connection from its silent wait into its task.
class ActiveConnection {
public:
    explicit ActiveConnection(std::uint16_t proxy_port) : port_(proxy_port) {
        increment_active_connections(active_connections_gauge(), proxy_port);
    }
    ~ActiveConnection() {
        if (port_) decrement_active_connections(active_connections_gauge(), *port_);
    }
    ActiveConnection(ActiveConnection&& other) noexcept : port_(std::exchange(other.port_, std::nullopt)) {}
    ActiveConnection& operator=(ActiveConnection&&) = delete;
    ActiveConnection(const ActiveConnection&) = delete;
    ActiveConnection& operator=(const ActiveConnection&) = delete;

private:
    std::optional<std::uint16_t> port_;
};

}  // namespace

net::SocketAddress to_socket_address(const tcp::endpoint& endpoint) {
    const auto ip = endpoint.address();
    if (ip.is_v4()) return {ip.to_v4().to_bytes(), endpoint.port()};
    return {ip.to_v6().to_bytes(), endpoint.port()};
}

tcp::endpoint to_tcp_endpoint(const net::SocketAddress& address) {
    if (const auto* v4 = std::get_if<net::Ipv4Address>(&address.ip)) {
        return {asio::ip::address_v4(*v4), address.port};
    }
    return {asio::ip::address_v6(std::get<net::Ipv6Address>(address.ip)), address.port};
}

TcpServerHandle new_tcp_server(net::SocketAddress listen_addr, std::shared_ptr<ProtocolHandler> handler,
                               std::shared_ptr<WorkloadDrain> drain) {
    return std::make_shared<const TcpServer>(TcpServer{listen_addr, std::move(handler), std::move(drain)});
}

asio::awaitable<boost::system::error_code> run_tcp_server(TcpServerHandle server) {
    // A listener that got past its registration wait after a stop binds nothing.
    if (server->drain && server->drain->stopping()) co_return boost::system::error_code{};
    auto bound = bind_listener(co_await asio::this_coro::executor, server->listen_addr);
    if (!bound) co_return bound.error();
    auto acceptor = std::make_shared<tcp::acceptor>(std::move(*bound));
    // A stop closes the listening socket on the listener's own strand: the
    // pending accept fails and the loop ends.
    auto joined = join_drain(
        server->drain, [ex = acceptor->get_executor(), weak = std::weak_ptr<tcp::acceptor>(acceptor)](DrainPhase) {
            asio::post(ex, [weak] {
                boost::system::error_code ignored;
                if (auto a = weak.lock()) a->close(ignored);
            });
        });
    if (joined.phase != DrainPhase::serving) co_return boost::system::error_code{};
    const std::string address = net::format_socket_address(server->listen_addr);
    VELDER_LOG_INFO(kTcpServerLogTarget, "{} handler started on address {}.", server->handler->name(), address);
    AcceptorSource source(std::move(acceptor));
    co_await run_accept_loop(server, source);
    VELDER_LOG_INFO(kTcpServerLogTarget, "{} handler stopped listening on address {}.", server->handler->name(),
                    address);
    co_return boost::system::error_code{};
}

namespace {

bool is_resource_exhaustion(const boost::system::error_code& ec) {
    namespace errc = boost::system::errc;
    return ec == errc::too_many_files_open || ec == errc::too_many_files_open_in_system ||
           ec == errc::no_buffer_space || ec == errc::not_enough_memory;
}

}  // namespace

asio::awaitable<void> ConnectionSource::wait(std::chrono::milliseconds pause) { co_await runtime::sleep_for(pause); }

asio::awaitable<void> run_accept_loop(TcpServerHandle server, ConnectionSource& source) {
    for (;;) {
        auto accepted = co_await source.accept();
        if (!accepted) {
            // A cancelled task must not keep spinning on aborted accepts.
            co_await runtime::throw_if_cancelled();
            // The stop closed the listener.
            if (server->drain && server->drain->stopping()) co_return;
            VELDER_LOG_WARN(kTcpServerLogTarget, "Error accepting connection in {} handler: {}",
                            server->handler->name(), accepted.error().message());
            // Out of descriptors or memory, every accept fails at once until
            // a connection ends: retrying at once would only burn a core and
            // flood the log. Other errors concern one connection only.
            if (is_resource_exhaustion(accepted.error())) co_await source.wait(kExhaustedAcceptPause);
            continue;
        }
        if (server->handler->silent_limit()) {
            wait_for_first_byte(std::move(accepted->socket), accepted->client_addr, server);
            continue;
        }
        // The connection's task runs where its socket completes its I/O.
        const auto worker = accepted->socket.get_executor();
        auto body = handle_accepted_connection(std::move(accepted->socket), accepted->client_addr, server);
        runtime::spawn(worker, std::move(body)).detach();
    }
}

asio::awaitable<void> ProtocolHandler::handle_silent_connection(net::SocketAddress, std::uint16_t) { co_return; }

namespace {

// `counted` is taken by value into the frame: the connection counts until the task ends.
asio::awaitable<void> serve_connection(ActiveConnection counted, tcp::socket stream, net::SocketAddress client_addr,
                                       TcpServerHandle server, runtime::Clock::time_point accepted_at) {
    (void)counted;
    net::BoxedStream boxed = net::box_tcp_stream(std::move(stream));
    co_await server->handler->handle_connection(std::move(boxed), client_addr, server->listen_addr.port, accepted_at);
}

// A connection still waiting for its first byte: no task, no buffer, only
// the socket and the timer of its silent limit. Whichever of the two
// completes first claims the connection; the other one's handler then does
// nothing (both may run at once on a multi-threaded executor).
struct SilentConnection {
    SilentConnection(tcp::socket s, net::SocketAddress client, TcpServerHandle srv)
        : socket(std::move(s)), timer(socket.get_executor()), client_addr(client), server(std::move(srv)),
          counted(server->listen_addr.port) {}

    tcp::socket socket;
    asio::steady_timer timer;
    net::SocketAddress client_addr;
    TcpServerHandle server;
    ActiveConnection counted;
    runtime::Clock::time_point accepted_at = runtime::Clock::now();
    std::atomic<bool> claimed{false};
    WorkloadDrain::Member in_drain;

    bool claim() { return !claimed.exchange(true); }
};

// A stop closes a connection that has not sent a byte, as it closes an idle
// kept-alive one: it has asked for nothing.
void close_unclaimed(SilentConnection& conn) {
    if (!conn.claim()) return;
    conn.timer.cancel();
    boost::system::error_code ignored;
    conn.socket.close(ignored);
}

// Says so through the handler, then closes the connection.
asio::awaitable<void> close_silent_connection(std::shared_ptr<SilentConnection> conn) {
    co_await conn->server->handler->handle_silent_connection(conn->client_addr, conn->server->listen_addr.port);
    boost::system::error_code ignored;
    conn->socket.close(ignored);
}

// Starts both waits. Runs on the connection's own worker (one thread), where
// their handlers run too: a first byte that comes at once cannot complete
// before the timer is armed, so its cancel always finds the timer's wait
// and nothing keeps the connection's state alive for the silent limit.
void start_silent_waits(std::shared_ptr<SilentConnection> conn, runtime::Clock::duration limit) {
    auto joined = join_drain(conn->server->drain, [ex = conn->socket.get_executor(),
                                                   weak = std::weak_ptr<SilentConnection>(conn)](DrainPhase) {
        asio::post(ex, [weak] {
            if (auto c = weak.lock()) close_unclaimed(*c);
        });
    });
    conn->in_drain = std::move(joined.member);
    if (joined.phase != DrainPhase::serving) {
        close_unclaimed(*conn);
        return;
    }
    conn->timer.expires_at(conn->accepted_at + limit);
    conn->timer.async_wait([conn](const boost::system::error_code& ec) {
        if (ec || !conn->claim()) return;
        conn->socket.cancel();
        auto ex = conn->timer.get_executor();
        runtime::spawn(ex, close_silent_connection(conn)).detach();
    });
    // Readable also means ended or failed: the handler meets that itself.
    conn->socket.async_wait(tcp::socket::wait_read, [conn](const boost::system::error_code&) {
        if (!conn->claim()) return;
        conn->timer.cancel();
        auto ex = conn->socket.get_executor();
        runtime::spawn(ex, serve_connection(std::move(conn->counted), std::move(conn->socket), conn->client_addr,
                                            conn->server, conn->accepted_at))
            .detach();
    });
}

}  // namespace

void wait_for_first_byte(tcp::socket socket, net::SocketAddress client_addr, TcpServerHandle server) {
    const auto limit = *server->handler->silent_limit();
    auto conn = std::make_shared<SilentConnection>(std::move(socket), client_addr, std::move(server));
    // The accept loop runs on another worker than the one the socket was
    // accepted onto.
    const auto worker = conn->socket.get_executor();
    asio::dispatch(worker, [conn = std::move(conn), limit]() mutable { start_silent_waits(std::move(conn), limit); });
}

asio::awaitable<void> handle_accepted_connection(tcp::socket stream, net::SocketAddress client_addr,
                                                 TcpServerHandle server) {
    // The configured port, not the accepted socket's local one.
    ActiveConnection counted(server->listen_addr.port);
    co_await serve_connection(std::move(counted), std::move(stream), client_addr, std::move(server),
                              runtime::Clock::now());
}

}  // namespace velder::proxy
