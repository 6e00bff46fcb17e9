#pragma once
// What the serving tests share: a small server workload, the environment of
// a connection as the listener builds it, and serving one accepted
// connection as the agent would.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "caching/directive_cache.hpp"
#include "http/h1_codec.hpp"
#include "net/ip.hpp"
#include "proxy/protocols/http/http_protocol_handler.hpp"
#include "proxy/protocols/http/http_serving.hpp"
#include "runtime/runtime.hpp"

namespace velder::proxy::serving_test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A server workload: answers every request with 200 and a body naming what
// it received; records the heads.
struct Backend {
    tcp::acceptor acceptor;
    std::mutex mutex;
    std::vector<http::RequestHead> seen;
    explicit Backend(asio::any_io_executor ex) : acceptor(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
    std::uint16_t port() const { return acceptor.local_endpoint().port(); }
    std::vector<http::RequestHead> heads() {
        std::lock_guard lock(mutex);
        return seen;
    }
};

inline asio::awaitable<void> run_backend(Backend* b) {
    for (;;) {
        auto socket = co_await b->acceptor.async_accept(asio::use_awaitable);
        http::H1Server server(net::box_tcp_stream(std::move(socket)), http::H1Limits{});
        for (;;) {
            auto r = co_await server.read_request();
            if (!r || !*r) break;
            auto body = co_await (*r)->body.read_all(std::nullopt);
            {
                std::lock_guard lock(b->mutex);
                b->seen.push_back((*r)->head);
            }
            http::Response resp;
            resp.head.headers.append("connection", "keep-alive, x-hop");
            resp.head.headers.append("x-hop", "dropped");
            resp.body = http::Body::from((*r)->head.method + " " + (*r)->head.target + " " + (body ? *body : "?"));
            auto w = co_await server.write_response(std::move(resp));
            if (!w || !server.keep_alive()) break;
        }
    }
}

inline std::shared_ptr<ServiceEnvironment> test_env(
    std::shared_ptr<controlplane::ControlPlaneClient> control_plane = nullptr) {
    HttpProtocolHandler handler(std::move(control_plane), caching::directive_cache(true), ConnectionProtocol::Http);
    return handler.connection_environment(*net::parse_socket_address("127.0.0.1:5555"), 8000, runtime::Clock::now());
}

// Serves one accepted connection of `acceptor` as the agent would.
inline asio::awaitable<void> serve_one(tcp::acceptor* acceptor, std::shared_ptr<ServiceEnvironment> env,
                                       std::chrono::seconds idle, ServeOutcome* outcome) {
    auto socket = co_await acceptor->async_accept(asio::use_awaitable);
    *outcome = co_await serve_http1_until_idle(net::box_tcp_stream(std::move(socket)), env, env->last_activity, idle);
}

// Writes `raw` to the agent and reads until it closes the connection.
inline asio::awaitable<std::string> exchange_until_close(std::uint16_t port, std::string raw) {
    tcp::socket s(co_await asio::this_coro::executor);
    co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::use_awaitable);
    co_await asio::async_write(s, asio::buffer(raw), asio::use_awaitable);
    std::string out;
    char buf[4096];
    for (;;) {
        boost::system::error_code ec;
        auto n = co_await s.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
        out.append(buf, n);
        if (ec) break;
    }
    co_return out;
}

struct Fixture : ::testing::Test {
    runtime::Runtime rt{{.worker_threads = 2, .blocking_threads = 1}};
    tcp::acceptor agent{rt.executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    std::uint16_t agent_port() const { return agent.local_endpoint().port(); }
};

}  // namespace velder::proxy::serving_test
