#include "httpclient/connect.hpp"

#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <openssl/x509.h>

#include "tls/stream.hpp"

namespace velder::httpclient::detail {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// A resolution in flight. The system resolver cannot be interrupted, so a
// time-out or a cancellation abandons it: the coroutine waits on `wake`,
// which the resolver's handler or the abort action cancels, and the
// resolution finishes on its own later.
struct PendingResolve {
    explicit PendingResolve(const Exchange::Strand& strand) : resolver(strand), wake(strand) {}
    tcp::resolver resolver;
    asio::steady_timer wake;
    bool done = false;
    boost::system::error_code ec;
    tcp::resolver::results_type results;
};

// `exchange` is by reference: open_connection's caller holds it and every step is co_awaited at once.
asio::awaitable<tl::expected<std::vector<tcp::endpoint>, Failure>> resolve(Exchange& exchange, net::Host host,
                                                                           std::uint16_t port) {
    std::vector<tcp::endpoint> endpoints;
    if (host.is_ip()) {
        boost::system::error_code ec;
        const auto address = asio::ip::make_address(host.text(), ec);
        if (!ec) {
            endpoints.emplace_back(address, port);
            co_return endpoints;
        }
    }
    auto op = std::make_shared<PendingResolve>(exchange.strand());
    op->wake.expires_at(asio::steady_timer::time_point::max());
    op->resolver.async_resolve(
        host.text(), std::to_string(port), tcp::resolver::numeric_service,
        asio::bind_executor(exchange.strand(), [op](const boost::system::error_code& ec, tcp::resolver::results_type r) {
            op->done = true;
            op->ec = ec;
            op->results = std::move(r);
            op->wake.cancel();
        }));
    exchange.on_expiry([op] {
        op->wake.cancel();
        op->resolver.cancel();
    });
    if (!exchange.expired()) co_await op->wake.async_wait(use_tuple);
    exchange.on_expiry(nullptr);
    if (!op->done) {
        op->resolver.cancel();
        co_return tl::make_unexpected(classify(exchange, asio::error::operation_aborted, Failure{}, true));
    }
    if (op->ec) {
        co_return tl::make_unexpected(classify(
            exchange, op->ec, Failure{HttpErrorKind::Connect, {"error trying to connect", "dns error", op->ec.message()}, op->ec},
            true));
    }
    for (const auto& entry : op->results) endpoints.push_back(entry.endpoint());
    if (endpoints.empty()) {
        co_return tl::make_unexpected(
            Failure{HttpErrorKind::Connect, {"error trying to connect", "dns error", "no addresses found"}, {}});
    }
    co_return endpoints;
}

asio::awaitable<tl::expected<tcp::socket, Failure>> connect_tcp(Exchange& exchange,
                                                                std::vector<tcp::endpoint> endpoints) {
    tcp::socket socket(exchange.strand());
    boost::system::error_code last;
    for (const auto& endpoint : endpoints) {
        if (exchange.expired()) break;
        boost::system::error_code ec;
        socket.close(ec);
        socket.open(endpoint.protocol(), ec);
        if (ec) {
            last = ec;
            continue;
        }
        exchange.on_expiry([&socket] {
            boost::system::error_code ignored;
            socket.close(ignored);
        });
        auto [connect_ec] = co_await socket.async_connect(endpoint, use_tuple);
        exchange.on_expiry(nullptr);
        if (!connect_ec) co_return std::move(socket);
        last = connect_ec;
        if (exchange.expired() || connect_ec == asio::error::operation_aborted) break;
    }
    if (exchange.expired()) last = asio::error::operation_aborted;
    co_return tl::make_unexpected(
        classify(exchange, last, Failure{HttpErrorKind::Connect, {"error trying to connect", last.message()}, last}, true));
}

Failure tls_failure(std::string detail, boost::system::error_code ec) {
    return Failure{HttpErrorKind::Tls, {"error trying to connect", "TLS handshake failed", std::move(detail)}, ec};
}

std::string handshake_failure_text(const tls::HandshakeError& e) {
    if (e.verify_result != X509_V_OK) {
        return std::string("certificate verify failed: ") + X509_verify_cert_error_string(e.verify_result);
    }
    if (e.closed) return "connection closed during the handshake";
    return e.ec ? e.ec.message() : e.message;
}

}  // namespace

Failure classify(const Exchange& exchange, const boost::system::error_code& ec, Failure otherwise, bool connecting) {
    if (exchange.expired()) {
        Failure f{HttpErrorKind::Timeout, {"operation timed out"}, ec};
        if (connecting) f.causes.insert(f.causes.begin(), "error trying to connect");
        return f;
    }
    if (ec == asio::error::operation_aborted) return Failure{HttpErrorKind::Cancelled, {"request cancelled"}, ec};
    return otherwise;
}

asio::awaitable<tl::expected<std::unique_ptr<net::ByteStream>, Failure>> open_connection(
    Exchange& exchange, net::Url url, std::shared_ptr<const tls::ClientContext> tls,
    std::optional<std::chrono::milliseconds> connect_timeout) {
    std::optional<Exchange::Clock::time_point> limit;
    if (connect_timeout) limit = Exchange::Clock::now() + *connect_timeout;
    exchange.arm(limit);

    const auto& host = *url.host();
    const auto port = url.port_or_known_default().value_or(0);
    auto endpoints = co_await resolve(exchange, host, port);
    if (!endpoints) co_return tl::make_unexpected(std::move(endpoints.error()));
    auto socket = co_await connect_tcp(exchange, std::move(*endpoints));
    if (!socket) co_return tl::make_unexpected(std::move(socket.error()));
    {
        boost::system::error_code ignored;
        socket->set_option(tcp::no_delay(true), ignored);
    }

    std::unique_ptr<net::ByteStream> stream;
    if (url.scheme() == "https") {
        tls::PeerName peer{host.text(), host.is_ip()};
        if (host.is_domain()) {
            peer.name = host.name();
            if (!peer.name.empty() && peer.name.back() == '.') peer.name.pop_back();
        }
        tl::expected<std::unique_ptr<tls::TlsStream>, tls::SetupError> made =
            tl::make_unexpected(tls::SetupError{true, {}});
        if (host.is_domain() || host.is_ip()) made = tls::client_stream(tls, net::box_tcp_stream(std::move(*socket)), peer);
        if (!made) {
            co_return tl::make_unexpected(tls_failure(
                made.error().bad_name ? "cannot check the server name \"" + host.serialize() + "\""
                                      : std::string("cannot set up a TLS session"),
                {}));
        }
        auto* tls_stream = made->get();
        exchange.on_expiry([tls_stream] { tls_stream->close(); });
        tl::expected<void, tls::HandshakeError> shaken;
        if (!exchange.expired()) shaken = co_await tls_stream->handshake();
        exchange.on_expiry(nullptr);
        if (exchange.expired()) {
            co_return tl::make_unexpected(classify(exchange, asio::error::operation_aborted, Failure{}, true));
        }
        if (!shaken) {
            const auto& e = shaken.error();
            co_return tl::make_unexpected(classify(exchange, e.ec, tls_failure(handshake_failure_text(e), e.ec), true));
        }
        stream = std::move(*made);
    } else {
        stream = net::box_tcp_stream(std::move(*socket));
    }
    exchange.arm();
    co_return stream;
}

}  // namespace velder::httpclient::detail
