#include "app/service_server_http.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/service_server_guard.hpp"
#include "http/endpoint_stream.hpp"
#include "http/h1_codec.hpp"
#include "logging/log.hpp"
#include "runtime/accept_loop.hpp"

namespace velder::app {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kLogTarget = "korvel_velder::service_server";

// What the endpoint reads of a request: heads within the endpoint's limit,
// bodies of any size (they are discarded, never stored; the request time
// limit bounds them).
http::H1Limits service_limits(const http::EndpointLimits& limits) {
    http::H1Limits h1 = http::endpoint_h1_limits(limits);
    h1.max_body_bytes = std::nullopt;
    return h1;
}

ServiceRequestHead head_of(const http::RequestHead& req, const ServiceTarget& target) {
    ServiceRequestHead head;
    head.origin = req.headers.get_all("origin");
    head.sec_fetch_site = req.headers.get_all("sec-fetch-site");
    head.host = req.headers.get_all("host");
    head.target_authority = target.authority;
    return head;
}

bool is_parse_error(const http::Error& error) {
    return error.kind == http::ErrorKind::Protocol || error.kind == http::ErrorKind::HeadTooLarge ||
           error.kind == http::ErrorKind::TooManyFields;
}

// `server` is by reference: serve_connection owns it and co_awaits this at once.
asio::awaitable<bool> write_reply(http::H1Server& server, ServiceReply reply, std::string allow, bool keep_alive) {
    http::Response res;
    res.head.status = static_cast<std::uint16_t>(reply.status);
    if (reply.content_type) res.head.headers.append("Content-Type", *reply.content_type);
    if (!allow.empty()) res.head.headers.append("Allow", allow);
    if (!keep_alive) res.head.headers.append("Connection", "close");
    res.body = http::Body::from(reply.body);
    auto written = co_await server.write_response(std::move(res));
    co_return written.has_value();
}

// No handler looks at a request body; reading it anyway (into nothing) keeps
// the connection usable for the next request. `body` is the request's, which
// the caller holds while it co_awaits this at once.
asio::awaitable<tl::expected<void, http::Error>> discard(http::Body& body) {
    for (;;) {
        auto piece = co_await body.next();
        if (!piece) co_return tl::make_unexpected(std::move(piece.error()));
        if (!*piece) co_return tl::expected<void, http::Error>{};
    }
}

asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<const ServiceRouter> router,
                                       http::EndpointLimits limits) {
    http::H1Server server(http::endpoint_stream(net::box_tcp_stream(std::move(socket)), limits),
                          service_limits(limits));
    for (;;) {
        auto read = co_await server.read_request();
        if (!read) {
            if (is_parse_error(read.error())) {
                const bool too_large = read.error().kind != http::ErrorKind::Protocol;
                co_await write_reply(server, ServiceReply{too_large ? 431u : 400u, {}, std::nullopt}, {}, false);
            }
            break;
        }
        if (!*read) break;
        http::Request& req = **read;
        const ServiceTarget target = split_service_target(req.head.target);

        ServiceReply reply;
        std::string allow;
        const ServiceHandler* handler = nullptr;
        if (!service_request_allowed(head_of(req.head, target))) {
            reply.status = 403;
        } else {
            ServiceRouter::Match m = router->match(req.head.method, target.path);
            handler = m.handler;
            reply.status = m.status;
            allow = std::move(m.allow);
        }

        bool keep_alive = true;
        if (req.body.streaming()) {
            const bool expects_continue = req.head.version >= 11 && req.head.headers.get("expect").has_value() &&
                                          http::field_name_equals(*req.head.headers.get("expect"), "100-continue");
            if (expects_continue && handler == nullptr) {
                // Do not ask for a body that nobody will use; the connection ends instead.
                keep_alive = false;
            } else {
                if (expects_continue) {
                    http::ResponseHead go_on;
                    go_on.status = 100;
                    auto sent = co_await server.write_interim(std::move(go_on));
                    if (!sent) break;
                }
                auto body = co_await discard(req.body);
                if (!body) {
                    if (is_parse_error(body.error())) {
                        co_await write_reply(server, ServiceReply{400, {}, std::nullopt}, {}, false);
                    }
                    break;
                }
            }
        }

        if (handler != nullptr) reply = co_await (*handler)();
        const bool written = co_await write_reply(server, reply, allow, keep_alive);
        if (!written || !server.keep_alive()) break;
    }
    server.close();
}

}  // namespace

asio::awaitable<tl::expected<void, std::string>> serve_service_http(tcp::acceptor& listener,
                                                                    std::shared_ptr<const ServiceRouter> router,
                                                                    http::EndpointLimits limits) {
    runtime::ConnectionCap cap{limits.max_connections, [](std::size_t max) {
                                   VELDER_LOG_WARN(kLogTarget,
                                                   "The service endpoint serves {} connections already; further "
                                                   "connections are closed until one ends.",
                                                   max);
                               }};
    co_return co_await runtime::accept_connections(
        listener,
        [router, limits](tcp::socket socket) { return serve_connection(std::move(socket), router, limits); },
        [](const boost::system::error_code& ec) {
            VELDER_LOG_WARN(kLogTarget, "Error accepting connection on the service endpoint: {}", ec.message());
        },
        std::move(cap));
}

}  // namespace velder::app
