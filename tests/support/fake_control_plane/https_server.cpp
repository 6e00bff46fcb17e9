#include "support/fake_control_plane/https_server.hpp"

#include "support/fake_control_plane/serving_thread.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace velder::fakecp {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto la = a[i] >= 'A' && a[i] <= 'Z' ? a[i] + 32 : a[i];
        auto lb = b[i] >= 'A' && b[i] <= 'Z' ? b[i] + 32 : b[i];
        if (la != lb) return false;
    }
    return true;
}

}  // namespace

std::optional<std::string> HttpRecord::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) return v;
    return std::nullopt;
}

HttpReply HttpReply::with_status(unsigned status, std::string body) {
    HttpReply r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

HttpReply HttpReply::json(std::string body, unsigned status) {
    HttpReply r = with_status(status, std::move(body));
    r.headers.emplace_back("content-type", "application/json");
    return r;
}

HttpReply HttpReply::dropped() {
    HttpReply r;
    r.drop = true;
    return r;
}

HttpReply& HttpReply::header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
}

HttpReply& HttpReply::after(std::chrono::milliseconds wait) {
    delay = wait;
    return *this;
}

struct HttpsServer::Impl : std::enable_shared_from_this<Impl> {
    struct Route {
        std::deque<HttpReply> scripted;
        HttpHandler handler;
    };
    using RouteKey = std::pair<std::string, std::string>;

    TlsIdentity identity;
    bool plain = false;  // plain HTTP, no TLS
    std::string address;
    std::uint16_t port = 0;

    mutable std::mutex mu;
    mutable std::condition_variable cv;
    std::map<RouteKey, Route, std::less<>> routes;
    std::vector<HttpRecord> records;

    // Only touched by the thread that calls start() and stop().
    std::unique_ptr<asio::ssl::context> tls;
    ServingThread serving;

    HttpReply answer(const HttpRecord& record) {
        HttpHandler handler;
        {
            std::lock_guard lock(mu);
            records.push_back(record);
            cv.notify_all();
            auto it = routes.find(RouteKey{record.method, record.path});
            if (it == routes.end()) return HttpReply::with_status(404, "no such route\n");
            if (!it->second.scripted.empty()) {
                HttpReply r = std::move(it->second.scripted.front());
                it->second.scripted.pop_front();
                return r;
            }
            handler = it->second.handler;
        }
        if (!handler) return HttpReply::with_status(404, "no handler\n");
        return handler(record);
    }

    // Answers requests on one connection until it closes or a reply drops it.
    template <class Stream>
    asio::awaitable<void> exchange(Stream& stream, std::string sni) {
        beast::flat_buffer buffer;
        for (;;) {
            beast::get_lowest_layer(stream).expires_never();
            http::request_parser<http::string_body> parser;
            parser.body_limit(64 * 1024 * 1024);
            co_await http::async_read(stream, buffer, parser, asio::use_awaitable);
            auto& req = parser.get();

            HttpRecord record;
            record.method = std::string(req.method_string());
            record.target = std::string(req.target());
            record.path = record.target.substr(0, record.target.find('?'));
            for (const auto& field : req) record.headers.emplace_back(field.name_string(), field.value());
            record.body = req.body();
            record.server_name = sni;
            HttpReply reply = answer(record);

            if (reply.delay.count() > 0) {
                asio::steady_timer timer(co_await asio::this_coro::executor, reply.delay);
                co_await timer.async_wait(asio::use_awaitable);
            }
            if (reply.drop) co_return;

            http::response<http::string_body> res;
            res.result(reply.status);
            res.version(11);
            for (const auto& [k, v] : reply.headers) res.insert(k, v);
            res.body() = std::move(reply.body);
            res.keep_alive(req.keep_alive());
            res.prepare_payload();
            co_await http::async_write(stream, res, asio::use_awaitable);
            if (!res.keep_alive()) co_return;
        }
    }

    asio::awaitable<void> serve(tcp::socket socket) {
        auto self = shared_from_this();
        if (plain) {
            beast::tcp_stream stream(std::move(socket));
            try {
                co_await exchange(stream, std::string());
            } catch (const std::exception&) {
            }
            beast::error_code ec;
            stream.socket().shutdown(tcp::socket::shutdown_both, ec);
            stream.socket().close(ec);
            co_return;
        }
        beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), *tls);
        try {
            beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(30));
            co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
            const char* sni = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
            co_await exchange(stream, sni ? std::string(sni) : std::string());
        } catch (const std::exception&) {
            // The peer went away or sent garbage; nothing to answer.
        }
        beast::error_code ec;
        beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_both, ec);
        beast::get_lowest_layer(stream).socket().close(ec);
    }

};

HttpsServer::HttpsServer(TlsIdentity identity, std::string address, std::uint16_t port)
    : impl_(std::make_shared<Impl>()) {
    impl_->identity = std::move(identity);
    impl_->address = std::move(address);
    impl_->port = port;
}

HttpsServer::~HttpsServer() {
    if (impl_) stop();
}

HttpsServer HttpsServer::plain_http(std::string address, std::uint16_t port) {
    HttpsServer server(TlsIdentity{}, std::move(address), port);
    server.impl_->plain = true;
    return server;
}

HttpsServer::HttpsServer(HttpsServer&&) noexcept = default;

void HttpsServer::start() {
    if (impl_->serving.running()) return;
    std::unique_ptr<asio::ssl::context> tls;
    if (!impl_->plain) {
        tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
        tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                         asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                         asio::ssl::context::no_tlsv1_1);
        tls->use_certificate_chain(asio::buffer(impl_->identity.certificate_chain_pem));
        tls->use_private_key(asio::buffer(impl_->identity.private_key_pem), asio::ssl::context::pem);
    }
    impl_->tls = std::move(tls);
    impl_->port = impl_->serving.start(impl_->address, impl_->port,
                                       [impl = impl_](tcp::socket socket) { return impl->serve(std::move(socket)); });
}

void HttpsServer::stop() {
    if (!impl_->serving.running()) return;
    impl_->serving.stop();
    impl_->tls.reset();
}

bool HttpsServer::running() const { return impl_->serving.running(); }
std::uint16_t HttpsServer::port() const { return impl_->port; }
const std::string& HttpsServer::address() const { return impl_->address; }

void HttpsServer::set_handler(std::string method, std::string path, HttpHandler handler) {
    std::lock_guard lock(impl_->mu);
    impl_->routes[Impl::RouteKey{std::move(method), std::move(path)}].handler = std::move(handler);
}

void HttpsServer::script(std::string method, std::string path, HttpReply reply) {
    std::lock_guard lock(impl_->mu);
    impl_->routes[Impl::RouteKey{std::move(method), std::move(path)}].scripted.push_back(std::move(reply));
}

void HttpsServer::clear_script(std::string_view method, std::string_view path) {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->routes.find(Impl::RouteKey{std::string(method), std::string(path)});
    if (it != impl_->routes.end()) it->second.scripted.clear();
}

std::vector<HttpRecord> HttpsServer::requests() const {
    std::lock_guard lock(impl_->mu);
    return impl_->records;
}

std::vector<HttpRecord> HttpsServer::requests(std::string_view method, std::string_view path) const {
    std::lock_guard lock(impl_->mu);
    std::vector<HttpRecord> out;
    for (const auto& r : impl_->records)
        if (r.method == method && r.path == path) out.push_back(r);
    return out;
}

bool HttpsServer::wait_for_requests(std::string_view method, std::string_view path, std::size_t count,
                                    std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mu);
    return impl_->cv.wait_for(lock, timeout, [&] {
        std::size_t n = 0;
        for (const auto& r : impl_->records)
            if (r.method == method && r.path == path) ++n;
        return n >= count;
    });
}

void HttpsServer::clear_requests() {
    std::lock_guard lock(impl_->mu);
    impl_->records.clear();
}

}  // namespace velder::fakecp
