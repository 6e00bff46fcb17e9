#include "metrics/metrics_server.hpp"

#include <cstdint>
#include <string_view>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "http/endpoint_stream.hpp"
#include "logging/log.hpp"
#include "net/byte_stream.hpp"
#include "runtime/accept_loop.hpp"

namespace velder::metrics {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kContentType = "text/plain; charset=utf-8";
// Scrapers send no bodies; a larger one ends the connection.
constexpr std::uint64_t kMaxRequestBody = 64 * 1024;

std::string_view path_of(std::string_view target) {
    return target.substr(0, target.find('?'));
}

// An answer of the endpoint itself to a request it could not read.
// `server` is by reference: serve_connection owns it and co_awaits this at once.
asio::awaitable<void> refuse(http::H1Server& server, std::uint16_t status) {
    http::Response res;
    res.head.status = status;
    res.head.headers.append("Connection", "close");
    res.body = http::Body::from(std::string());
    (void)co_await server.write_response(std::move(res));
}

asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<SharedRegistry> registry,
                                       http::EndpointLimits limits) {
    http::H1Limits h1 = http::endpoint_h1_limits(limits);
    h1.max_body_bytes = kMaxRequestBody;
    http::H1Server server(http::endpoint_stream(net::box_tcp_stream(std::move(socket)), limits), h1);
    for (;;) {
        auto read = co_await server.read_request();
        if (!read) {
            const auto kind = read.error().kind;
            if (kind == http::ErrorKind::HeadTooLarge || kind == http::ErrorKind::TooManyFields) {
                co_await refuse(server, 431);
            } else if (kind == http::ErrorKind::Protocol) {
                co_await refuse(server, 400);
            }
            break;
        }
        if (!*read) break;
        const http::Request& req = **read;
        const bool is_metrics = path_of(req.head.target) == "/metrics";
        const bool exposed = is_metrics && (req.head.method == "GET" || req.head.method == "HEAD");
        MetricsReply reply;
        if (exposed) {
            reply = serve_metrics(*registry);
        } else {
            reply.status = is_metrics ? 405 : 404;
        }

        http::Response res;
        res.head.status = static_cast<std::uint16_t>(reply.status);
        if (exposed) res.head.headers.append("Content-Type", std::string(kContentType));
        if (reply.status == 405) res.head.headers.append("Allow", "GET, HEAD");
        // A response to HEAD keeps its head as given: it carries the length
        // that GET would have.
        if (req.head.method == "HEAD") res.head.headers.append("Content-Length", std::to_string(reply.body.size()));
        res.body = http::Body::from(std::move(reply.body));
        // A request body is never read: the connection then ends after the answer.
        auto written = co_await server.write_response(std::move(res));
        if (!written || !server.keep_alive()) break;
    }
    server.close();
}

}  // namespace

MetricsReply serve_metrics(SharedRegistry& shared) {
    MetricsReply reply;
    std::lock_guard lock(shared.m);
    auto encoded = encode(shared.registry, reply.body);
    if (!encoded) {
        std::string line = "Error encoding metrics: " + encoded.error();
        VELDER_LOG_ERROR(kMetricsLogTarget, "{}", line);
        reply.status = 500;
        reply.body = std::move(line) + "\n";
    }
    return reply;
}

std::string endpoint_text(const tcp::endpoint& endpoint) {
    const auto ip = endpoint.address();
    std::string host = ip.is_v6() ? "[" + ip.to_string() + "]" : ip.to_string();
    return host + ":" + std::to_string(endpoint.port());
}

tl::expected<tcp::acceptor, std::string> bind_metrics_listener(const asio::any_io_executor& executor,
                                                                const tcp::endpoint& address) {
    tcp::acceptor acceptor(executor);
    boost::system::error_code ec;
    acceptor.open(address.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(address, ec);
    if (!ec) acceptor.listen(tcp::acceptor::max_listen_connections, ec);
    if (ec) return tl::unexpected(ec.message());
    return acceptor;
}

asio::awaitable<tl::expected<void, std::string>> serve_metrics_listener(tcp::acceptor& listener,
                                                                        std::shared_ptr<SharedRegistry> registry,
                                                                        http::EndpointLimits limits) {
    runtime::ConnectionCap cap{limits.max_connections, [](std::size_t max) {
                                   VELDER_LOG_WARN(kMetricsLogTarget,
                                                   "The metrics endpoint serves {} connections already; further "
                                                   "connections are closed until one ends.",
                                                   max);
                               }};
    co_return co_await runtime::accept_connections(
        listener,
        [registry, limits](tcp::socket socket) { return serve_connection(std::move(socket), registry, limits); },
        [](const boost::system::error_code& ec) {
            VELDER_LOG_WARN(kMetricsLogTarget, "Error accepting connection on the metrics endpoint: {}", ec.message());
        },
        std::move(cap));
}

asio::awaitable<tl::expected<void, std::string>> run_metrics_server(tcp::endpoint address,
                                                                    http::EndpointLimits limits) {
    auto registry = std::make_shared<SharedRegistry>();
    registry->registry = registry_of(proxy_metrics());
    auto listener = bind_metrics_listener(co_await asio::this_coro::executor, address);
    if (!listener) co_return tl::unexpected(std::move(listener.error()));
    VELDER_LOG_INFO(kMetricsLogTarget, "Metrics server listening on {}", endpoint_text(address));
    co_return co_await serve_metrics_listener(*listener, std::move(registry), limits);
}

}  // namespace velder::metrics
