#include "proxy/connections/connection_tcp_server.hpp"

#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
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
    explicit AcceptorSource(tcp::acceptor acceptor) : acceptor_(std::move(acceptor)) {}

    asio::awaitable<tl::expected<AcceptedSocket, boost::system::error_code>> accept() override {
        tcp::endpoint peer;
        // Each connection goes to the next worker of the runtime in turn.
        auto worker = runtime::spread_executor(acceptor_.get_executor());
        auto [ec, socket] = co_await acceptor_.async_accept(worker, peer, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return tl::unexpected(ec);
        co_return AcceptedSocket{std::move(socket), to_socket_address(peer)};
    }

private:
    tcp::acceptor acceptor_;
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

// Counts the connection for exactly as long as it lives, however the task ends.
class ActiveConnection {
public:
    explicit ActiveConnection(std::uint16_t proxy_port) : port_(proxy_port) {
        increment_active_connections(active_connections_gauge(), port_);
    }
    ~ActiveConnection() { decrement_active_connections(active_connections_gauge(), port_); }
    ActiveConnection(const ActiveConnection&) = delete;
    ActiveConnection& operator=(const ActiveConnection&) = delete;

private:
    std::uint16_t port_;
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

TcpServerHandle new_tcp_server(net::SocketAddress listen_addr, std::shared_ptr<ProtocolHandler> handler) {
    return std::make_shared<const TcpServer>(TcpServer{listen_addr, std::move(handler)});
}

asio::awaitable<boost::system::error_code> run_tcp_server(TcpServerHandle server) {
    auto acceptor = bind_listener(co_await asio::this_coro::executor, server->listen_addr);
    if (!acceptor) co_return acceptor.error();
    VELDER_LOG_INFO(kTcpServerLogTarget, "{} handler started on address {}.", server->handler->name(),
                    net::format_socket_address(server->listen_addr));
    AcceptorSource source(std::move(*acceptor));
    co_await run_accept_loop(server, source);
    co_return boost::system::error_code{};  // not reached: the loop ends only by throwing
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
            VELDER_LOG_WARN(kTcpServerLogTarget, "Error accepting connection in {} handler: {}",
                            server->handler->name(), accepted.error().message());
            // Out of descriptors or memory, every accept fails at once until
            // a connection ends: retrying at once would only burn a core and
            // flood the log. Other errors concern one connection only.
            if (is_resource_exhaustion(accepted.error())) co_await source.wait(kExhaustedAcceptPause);
            continue;
        }
        // The connection's task runs where its socket completes its I/O.
        const auto worker = accepted->socket.get_executor();
        auto body = handle_accepted_connection(std::move(accepted->socket), accepted->client_addr, server);
        runtime::spawn(worker, std::move(body)).detach();
    }
}

asio::awaitable<void> handle_accepted_connection(tcp::socket stream, net::SocketAddress client_addr,
                                                 TcpServerHandle server) {
    // The configured port, not the accepted socket's local one.
    const std::uint16_t proxy_port = server->listen_addr.port;
    ActiveConnection counted(proxy_port);
    net::BoxedStream boxed = net::box_tcp_stream(std::move(stream));
    co_await server->handler->handle_connection(std::move(boxed), client_addr, proxy_port);
}

}  // namespace velder::proxy
