#include "proxy/protocols/http/http_serving.hpp"

#include <optional>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "http/h1_codec.hpp"
#include "logging/log.hpp"
#include "proxy/protocols/http/h2_serving.hpp"
#include "proxy/protocols/http/request_checks.hpp"
#include "runtime/notify.hpp"

namespace velder::proxy {
namespace {

namespace asio = boost::asio;

// An answer of the serving code itself, after which the connection closes.
// `server` is by reference: the connection's task owns it and co_awaits this at once.
asio::awaitable<void> answer_and_close(http::H1Server& server, std::uint16_t status) {
    http::Response response;
    response.head.status = status;
    response.head.headers.append("connection", "close");
    response.body = http::Body::from(std::string());
    (void)co_await server.write_response(std::move(response));
    server.close();
}

asio::awaitable<tl::expected<void, std::string>> serve_h1(net::BoxedStream stream,
                                                          std::shared_ptr<ServiceEnvironment> env) {
    http::H1Server server(std::move(stream), http::H1Limits{});
    for (;;) {
        auto next = co_await server.read_request();
        if (!next) {
            const http::Error& e = next.error();
            if (e.kind == http::ErrorKind::HeadTooLarge || e.kind == http::ErrorKind::TooManyFields) {
                co_await answer_and_close(server, 431);
            } else if (e.kind == http::ErrorKind::Protocol) {
                co_await answer_and_close(server, 400);
            }
            co_return tl::unexpected(e.text);
        }
        if (!*next) co_return tl::expected<void, std::string>{};
        http::Request request = std::move(**next);
        if (auto fault = request_framing_fault(request.head)) {
            co_await answer_and_close(server, 400);
            co_return tl::unexpected(*fault);
        }
        // The agent frames what it forwards and answers the expectation
        // itself; the field itself does not travel on.
        if (request.head.version >= 11 && request.body.present() && expects_continue(request.head.headers)) {
            http::ResponseHead go_on;
            go_on.status = 100;
            auto sent = co_await server.write_interim(std::move(go_on));
            if (!sent) co_return tl::unexpected(sent.error().text);
        }
        const bool connect = request.head.method == "CONNECT" && !env->tunnel_authority;
        auto upgrade = connect ? std::make_shared<PendingUpgrade>() : nullptr;
        PendingUpgradeGuard owed(upgrade, "the connection ended before the tunnel opened");
        http::Response response = co_await proxy_request(env, std::move(request), upgrade);
        const bool tunnel = connect && response.head.status / 100 == 2;
        auto written = co_await server.write_response(std::move(response));
        if (tunnel) {
            // What the workload sent behind the CONNECT head comes first in
            // the tunnel: take_stream puts it back in front.
            if (!written) {
                upgrade->complete(tl::unexpected(written.error().text));
                co_return tl::unexpected(written.error().text);
            }
            upgrade->complete(server.take_stream());
            co_return tl::expected<void, std::string>{};
        }
        if (!written) co_return tl::unexpected(written.error().text);
        if (!server.keep_alive()) co_return tl::expected<void, std::string>{};
    }
}

struct Race {
    runtime::Notify done;
    std::optional<ServeOutcome> outcome;
    asio::cancellation_signal connection_cancel;
    asio::cancellation_signal idle_cancel;
};

}  // namespace

asio::awaitable<void> watch_idle(std::shared_ptr<LastActivity> last_activity, std::chrono::seconds idle_limit) {
    for (;;) {
        runtime::Clock::duration elapsed;
        {
            auto guard = co_await last_activity->lock.read();
            elapsed = runtime::Clock::now() - last_activity->at;
        }
        if (elapsed >= idle_limit) co_return;
        co_await runtime::sleep_for(idle_limit - elapsed + std::chrono::seconds(1));
    }
}

asio::awaitable<tl::expected<void, std::string>> serve_http_connection(net::BoxedStream stream,
                                                                       std::shared_ptr<ServiceEnvironment> env) {
    auto checked = co_await check_h2_preface(std::move(stream));
    if (!checked.h2) co_return co_await serve_h1(std::move(checked.stream), std::move(env));
    H2ServeOptions options;
    // Inside a tunnel a CONNECT is filtered like any request.
    options.connect_opens_tunnel = !env->tunnel_authority;
    H2RequestService service = [env](http::Request request, std::shared_ptr<PendingUpgrade> upgrade) {
        return proxy_request(env, std::move(request), std::move(upgrade));
    };
    co_return co_await serve_h2(std::move(checked.stream), std::move(service), std::move(options));
}

asio::awaitable<ServeOutcome> serve_http1_until_idle(net::BoxedStream stream, std::shared_ptr<ServiceEnvironment> env,
                                                     std::shared_ptr<LastActivity> last_activity,
                                                     std::chrono::seconds idle_limit) {
    // Both branches are children on this task's strand. The loser is
    // cancelled and left to unwind on its own: it owns what it uses.
    auto ex = co_await asio::this_coro::executor;
    auto race = std::make_shared<Race>();
    auto connection = [](net::BoxedStream s, std::shared_ptr<ServiceEnvironment> e) -> asio::awaitable<void> {
        auto served = co_await serve_http_connection(std::move(s), std::move(e));
        if (!served) VELDER_LOG_WARN(kHttpServingLogTarget, "HTTP/1.1 serve connection failed: {}", served.error());
    };
    asio::co_spawn(ex, connection(std::move(stream), std::move(env)),
                   asio::bind_cancellation_slot(race->connection_cancel.slot(), [race](std::exception_ptr) {
                       if (!race->outcome) race->outcome = ServeOutcome::ConnectionEnded;
                       race->done.notify_one();
                   }));
    asio::co_spawn(ex, watch_idle(std::move(last_activity), idle_limit),
                   asio::bind_cancellation_slot(race->idle_cancel.slot(), [race](std::exception_ptr error) {
                       if (!race->outcome && !error) race->outcome = ServeOutcome::IdleTimeout;
                       race->done.notify_one();
                   }));
    while (!race->outcome) co_await race->done.notified();
    if (*race->outcome == ServeOutcome::IdleTimeout) {
        race->connection_cancel.emit(asio::cancellation_type::terminal);
    } else {
        race->idle_cancel.emit(asio::cancellation_type::terminal);
    }
    co_return *race->outcome;
}

}  // namespace velder::proxy
