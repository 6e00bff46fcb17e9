#include "metrics/metrics_server.hpp"

#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "logging/log.hpp"
#include "runtime/accept_loop.hpp"

namespace velder::metrics {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kContentType = "text/plain; charset=utf-8";
// Scrapers send no bodies; a larger one ends the connection.
constexpr std::uint64_t kMaxRequestBody = 64 * 1024;

std::string_view path_of(std::string_view target) {
    return target.substr(0, target.find('?'));
}

// By reference: serve_connection owns both and co_awaits this at once.
template <class Body>
asio::awaitable<bool> write(tcp::socket& socket, http::response<Body>& res) {
    auto [ec, n] = co_await http::async_write(socket, res, use_tuple);
    co_return !ec;
}

asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<SharedRegistry> registry) {
    beast::flat_buffer buffer;
    for (;;) {
        http::request_parser<http::string_body> parser;
        parser.body_limit(kMaxRequestBody);
        auto [ec, n] = co_await http::async_read(socket, buffer, parser, use_tuple);
        if (ec) break;
        const auto& req = parser.get();
        const bool keep_alive = req.keep_alive();
        const bool is_metrics = path_of(req.target()) == "/metrics";
        const bool get = req.method() == http::verb::get;
        const bool head = req.method() == http::verb::head;

        const bool exposed = is_metrics && (get || head);
        MetricsReply reply;
        if (exposed) {
            reply = serve_metrics(*registry);
        } else {
            reply.status = is_metrics ? 405 : 404;
        }

        bool written = false;
        if (exposed && head) {
            http::response<http::empty_body> res{static_cast<http::status>(reply.status), req.version()};
            res.set(http::field::content_type, kContentType);
            res.content_length(reply.body.size());
            res.keep_alive(keep_alive);
            written = co_await write(socket, res);
        } else {
            http::response<http::string_body> res{static_cast<http::status>(reply.status), req.version()};
            if (exposed) res.set(http::field::content_type, kContentType);
            if (reply.status == 405) res.set(http::field::allow, "GET, HEAD");
            res.body() = std::move(reply.body);
            res.keep_alive(keep_alive);
            res.prepare_payload();
            written = co_await write(socket, res);
        }
        if (!written || !keep_alive) break;
    }
    beast::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    socket.close(ignored);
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
    beast::error_code ec;
    acceptor.open(address.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(address, ec);
    if (!ec) acceptor.listen(tcp::acceptor::max_listen_connections, ec);
    if (ec) return tl::unexpected(ec.message());
    return acceptor;
}

asio::awaitable<tl::expected<void, std::string>> serve_metrics_listener(tcp::acceptor& listener,
                                                                        std::shared_ptr<SharedRegistry> registry) {
    co_return co_await runtime::accept_connections(
        listener, [registry](tcp::socket socket) { return serve_connection(std::move(socket), registry); },
        [](const beast::error_code& ec) {
            VELDER_LOG_WARN(kMetricsLogTarget, "Error accepting connection on the metrics endpoint: {}", ec.message());
        });
}

asio::awaitable<tl::expected<void, std::string>> run_metrics_server(tcp::endpoint address) {
    auto registry = std::make_shared<SharedRegistry>();
    registry->registry = registry_of(proxy_metrics());
    auto listener = bind_metrics_listener(co_await asio::this_coro::executor, address);
    if (!listener) co_return tl::unexpected(std::move(listener.error()));
    VELDER_LOG_INFO(kMetricsLogTarget, "Metrics server listening on {}", endpoint_text(address));
    co_return co_await serve_metrics_listener(*listener, std::move(registry));
}

}  // namespace velder::metrics
