#include "proxy/resolution/server_workload_connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "proxy/resolution/host_lookup_pool.hpp"
#include "proxy/resolution/server_dns_forward_lookup.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"

namespace velder::proxy {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

tcp::endpoint to_endpoint(const net::SocketAddress& address) {
    if (const auto* v4 = std::get_if<net::Ipv4Address>(&address.ip)) {
        return {asio::ip::make_address_v4(*v4), address.port};
    }
    return {asio::ip::make_address_v6(std::get<net::Ipv6Address>(address.ip)), address.port};
}

net::SocketAddress from_endpoint(const tcp::endpoint& endpoint) {
    const auto ip = endpoint.address();
    if (ip.is_v4()) return {ip.to_v4().to_bytes(), endpoint.port()};
    return {ip.to_v6().to_bytes(), endpoint.port()};
}

ServerWorkloadError system_error(const boost::system::error_code& ec) { return {ec.message(), ec}; }

// The addresses to try: the literal itself, or what the system lists for a name.
asio::awaitable<tl::expected<std::vector<net::SocketAddress>, ServerWorkloadError>> addresses_of(
    std::string address) {
    if (auto literal = net::parse_socket_address(address)) co_return std::vector{*literal};
    auto parts = split_host_port(address);
    if (!parts) co_return tl::unexpected(parts.error());
    auto looked_up = co_await host_lookup_pool().lookup(parts->first, parts->second, system_host_lookup);
    if (!looked_up) co_return tl::unexpected(std::move(looked_up.error()));
    if (looked_up->empty()) {
        co_return tl::unexpected(ServerWorkloadError{"could not resolve to any address", {}});
    }
    co_return std::move(*looked_up);
}

asio::awaitable<ServerConnectResult> connect_any(std::string address, RefusedAddress refused) {
    auto addresses = co_await addresses_of(address);
    if (!addresses) co_return tl::unexpected(std::move(addresses.error()));
    auto ex = co_await asio::this_coro::executor;
    boost::system::error_code last;
    bool tried = false;
    for (const auto& candidate : *addresses) {
        if (refused && refused(candidate)) continue;
        tried = true;
        tcp::socket socket(ex);
        auto [ec] = co_await socket.async_connect(to_endpoint(candidate), asio::as_tuple(asio::use_awaitable));
        if (!ec) {
            boost::system::error_code peer_ec;
            const auto peer = socket.remote_endpoint(peer_ec);
            // A peer that is gone already still leaves a stream that fails on first use.
            net::SocketAddress peer_address = peer_ec ? candidate : from_endpoint(peer);
            co_return ServerConnection{net::box_tcp_stream(std::move(socket)), peer_address};
        }
        // Cancelled (the deadline passed, or the caller went away): end as
        // cancelled, not with an error value that would pass for the outcome.
        if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
        last = ec;
    }
    if (!tried) co_return tl::unexpected(ServerWorkloadError{kOnlyRefusedAddressesText, {}});
    co_return tl::unexpected(system_error(last));
}

class TcpServerWorkloadConnecting final : public ServerWorkloadConnecting {
public:
    asio::awaitable<ServerConnectResult> try_connect_to_server(std::string address,
                                                               std::uint64_t timeout_secs) override {
        co_return co_await proxy::try_connect_to_server(std::move(address), timeout_secs);
    }
};

}  // namespace

asio::awaitable<ServerConnectResult> try_connect_to_server(std::string address, std::uint64_t timeout_secs) {
    co_return co_await try_connect_to_server(std::move(address), timeout_secs, nullptr);
}

asio::awaitable<ServerConnectResult> try_connect_to_server(std::string address, std::uint64_t timeout_secs,
                                                           RefusedAddress refused) {
    using namespace std::chrono;
    // The largest time-out that still forms a deadline on the monotonic clock.
    const auto headroom = duration_cast<seconds>(runtime::Clock::time_point::max() - runtime::Clock::now());
    if (timeout_secs >= static_cast<std::uint64_t>(headroom.count()))
        co_return co_await connect_any(std::move(address), std::move(refused));
    auto outcome = co_await runtime::with_timeout(seconds(static_cast<seconds::rep>(timeout_secs)),
                                                  connect_any(std::move(address), std::move(refused)));
    if (!outcome) co_return tl::unexpected(ServerWorkloadError{kConnectionTimeoutText, {}});
    co_return std::move(*outcome);
}

std::shared_ptr<ServerWorkloadConnecting> new_server_workload_connecting() {
    return std::make_shared<TcpServerWorkloadConnecting>();
}

}  // namespace velder::proxy
