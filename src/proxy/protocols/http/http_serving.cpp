#include "proxy/protocols/http/http_serving.hpp"

#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "http/fields.hpp"
#include "http/h1_codec.hpp"
#include "logging/line_throttle.hpp"
#include "logging/log.hpp"
#include "proxy/protocols/http/h2_serving.hpp"
#include "proxy/protocols/http/request_checks.hpp"
#include "proxy/protocols/http/workload_presence.hpp"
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

bool stopping(const ServiceEnvironment& env) { return env.drain && env.drain->stopping(); }

// Shared by a connection and its race: set while the connection waits for
// its next request, when a stop closes it at once.
struct RequestGap {
    bool between_requests = false;
    // The stop closed the connection as it waited, which may have been just
    // as a request came in whole.
    bool stop_cut = false;
};

asio::awaitable<tl::expected<void, std::string>> serve_h1(net::BoxedStream stream,
                                                          std::shared_ptr<ServiceEnvironment> env,
                                                          std::shared_ptr<RequestGap> gap) {
    http::H1Server server(std::move(stream), http::H1Limits{});
    // Whether the workload leaves while a request waits for its server: the
    // server's connection is ended then, and nothing is answered. A
    // half-close with its requests sent whole is no leaving.
    auto presence = std::make_shared<WorkloadPresence>();
    server.watch_peer([presence](bool reset) { presence->leave(reset); });
    struct Detach {
        WorkloadPresence& presence;
        ~Detach() { presence.detach(); }
    } const detach{*presence};
    for (bool first = true;; first = false) {
        if (!first && stopping(*env)) co_return tl::expected<void, std::string>{};
        gap->between_requests = !first;
        auto next = co_await server.read_request();
        gap->between_requests = false;
        if (gap->stop_cut && next && *next) {
            // The request came in whole before the stop's cut took hold: it
            // is answered (the stop adds "Connection: close") rather than
            // dropped half-handled, after its event went out. The drain's
            // end still ends it.
            co_await asio::this_coro::reset_cancellation_state();
        }
        if (!next) {
            const http::Error& e = next.error();
            if (e.kind == http::ErrorKind::HeadTooLarge || e.kind == http::ErrorKind::TooManyFields) {
                co_await answer_and_close(server, 431);
            } else if (e.kind == http::ErrorKind::Protocol) {
                co_await answer_and_close(server, 400);
            } else if (e.kind == http::ErrorKind::Unsupported) {
                co_await answer_and_close(server, 501);
            }
            co_return tl::unexpected(e.text);
        }
        if (!*next) co_return tl::expected<void, std::string>{};
        // Taken from where the read left it: one move of the request fewer.
        http::Request& request = **next;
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
        http::Response response;
        if (FilteredRequest::fits(*env, request.head)) {
            // The usual request runs the chains in this frame, not in one of
            // proxy_request's own: what proxy_request does, without its frame.
            FilteredRequest filtered(*env, std::move(request));
            filtered.context.workload = presence.get();
            while (HttpFilter* f = filtered.next()) co_await f->filter(filtered.context, filtered.message);
            filtered.take_response(response);
        } else {
            response = co_await proxy_request(env, std::move(request), upgrade);
        }
        if (presence->left()) co_return tl::expected<void, std::string>{};
        const bool tunnel = connect && response.head.status / 100 == 2;
        // A stopping agent answers what was asked and takes nothing more here.
        if (!tunnel && stopping(*env) && !http::list_has(response.head.headers, "connection", "close"))
            response.head.headers.append("connection", "close");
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
        // An answer whose workload left while it streamed ends here; that
        // is no failure of the connection.
        if (!written && !presence->left()) co_return tl::unexpected(written.error().text);
        if (!written || !server.keep_alive()) co_return tl::expected<void, std::string>{};
    }
}

// The outcome of one connection: its serving task and its idle watch, a
// timer on the connection's strand (not a coroutine of its own), race for it.
struct Race {
    explicit Race(const asio::any_io_executor& ex) : idle_timer(ex) {}
    runtime::Notify done;
    std::optional<ServeOutcome> outcome;
    asio::cancellation_signal connection_cancel;
    asio::steady_timer idle_timer;
    std::shared_ptr<RequestGap> gap = std::make_shared<RequestGap>();
    bool connection_over = false;    // its task has ended
    WorkloadDrain::Member in_drain;  // until the connection has unwound
};

// On the connection's strand. A stop ends a connection that waits for its
// next request; the drain's end ends any, also one still answering the
// request that met the stop's cut.
void on_drain_phase(const std::shared_ptr<Race>& race, DrainPhase phase) {
    if (race->outcome) {
        if (phase == DrainPhase::ended && !race->connection_over)
            race->connection_cancel.emit(asio::cancellation_type::terminal);
        return;
    }
    if (phase != DrainPhase::ended && !race->gap->between_requests) return;
    if (phase != DrainPhase::ended) race->gap->stop_cut = true;
    race->outcome = ServeOutcome::Stopped;
    // Here, not when the race wakes: a request that came in meanwhile must
    // find the cut made, and the one it clears not made again after.
    race->connection_cancel.emit(asio::cancellation_type::terminal);
    race->done.notify_one();
}

// Looks at the last activity now, and again one second after each time the
// limit would have been reached; sets IdleTimeout once it has passed.
void watch_idle(std::shared_ptr<Race> race, std::shared_ptr<LastActivity> last_activity,
                std::chrono::seconds idle_limit) {
    const runtime::Clock::duration elapsed = runtime::Clock::now() - last_activity->at();
    if (elapsed >= idle_limit) {
        if (!race->outcome) race->outcome = ServeOutcome::IdleTimeout;
        race->done.notify_one();
        return;
    }
    race->idle_timer.expires_after(idle_limit - elapsed + std::chrono::seconds(1));
    race->idle_timer.async_wait(
        [race, last_activity = std::move(last_activity), idle_limit](const boost::system::error_code& ec) mutable {
            if (ec || race->outcome) return;
            watch_idle(std::move(race), std::move(last_activity), idle_limit);
        });
}

// A client may send malformed requests, or drop its connections, as fast as
// it likes: one line per kind of failure a second, with the count.
void log_serve_failure(std::string_view failure) {
    static logging::RepeatedLines lines;
    // What the client named in a failure is not part of its kind.
    std::string_view key = failure;
    for (std::string_view named : {"invalid header value of ", "unsupported transfer coding "})
        if (failure.starts_with(named)) key = named;
    VELDER_LOG_SPACED(lines, logging::Level::warn, kHttpServingLogTarget, key, "HTTP/1.1 serve connection failed: {}",
                      failure);
}

}  // namespace

namespace {

asio::awaitable<tl::expected<void, std::string>> serve_http_connection_with(net::BoxedStream stream,
                                                                            std::shared_ptr<ServiceEnvironment> env,
                                                                            std::shared_ptr<RequestGap> gap) {
    auto checked = co_await check_h2_preface(std::move(stream));
    if (!checked.h2) co_return co_await serve_h1(std::move(checked.stream), std::move(env), std::move(gap));
    H2ServeOptions options;
    options.drain = env->drain;
    // Inside a tunnel a CONNECT is filtered like any request.
    options.connect_opens_tunnel = !env->tunnel_authority;
    options.env = env;
    H2RequestService service = [env](http::Request&& request, std::shared_ptr<PendingUpgrade> upgrade) {
        return proxy_request(env, std::move(request), std::move(upgrade));
    };
    co_return co_await serve_h2(std::move(checked.stream), std::move(service), std::move(options));
}

}  // namespace

asio::awaitable<tl::expected<void, std::string>> serve_http_connection(net::BoxedStream stream,
                                                                       std::shared_ptr<ServiceEnvironment> env) {
    co_return co_await serve_http_connection_with(std::move(stream), std::move(env), std::make_shared<RequestGap>());
}

asio::awaitable<ServeOutcome> serve_http1_until_idle(net::BoxedStream stream, std::shared_ptr<ServiceEnvironment> env,
                                                     std::shared_ptr<LastActivity> last_activity,
                                                     std::chrono::seconds idle_limit) {
    // The connection is a child on this task's strand, and so is the idle
    // timer. When the limit passes, the connection is cancelled and left to
    // unwind on its own: it owns what it uses.
    auto ex = co_await asio::this_coro::executor;
    auto race = std::make_shared<Race>(ex);
    auto joined = join_drain(env->drain, [ex, weak = std::weak_ptr<Race>(race)](DrainPhase phase) {
        asio::post(ex, [weak, phase] {
            if (auto r = weak.lock()) on_drain_phase(r, phase);
        });
    });
    // Past the drain's end nothing is answered any more.
    if (joined.phase == DrainPhase::ended) co_return ServeOutcome::Stopped;
    race->in_drain = std::move(joined.member);
    auto connection = [](net::BoxedStream s, std::shared_ptr<ServiceEnvironment> e,
                         std::shared_ptr<Race> r) -> asio::awaitable<void> {
        auto gap = r->gap;
        auto served = co_await serve_http_connection_with(std::move(s), std::move(e), std::move(gap));
        // A connection the stop cut off failed for that reason only.
        if (!served && r->outcome != ServeOutcome::Stopped) log_serve_failure(served.error());
    };
    asio::co_spawn(ex, connection(std::move(stream), std::move(env), race),
                   asio::bind_cancellation_slot(race->connection_cancel.slot(), [race](std::exception_ptr) {
                       race->connection_over = true;
                       if (!race->outcome) race->outcome = ServeOutcome::ConnectionEnded;
                       race->done.notify_one();
                   }));
    watch_idle(race, std::move(last_activity), idle_limit);
    while (!race->outcome) co_await race->done.notified();
    if (*race->outcome == ServeOutcome::IdleTimeout) race->connection_cancel.emit(asio::cancellation_type::terminal);
    // Its wait would keep the race, and with it the drain's member, until the limit.
    if (*race->outcome != ServeOutcome::IdleTimeout) race->idle_timer.cancel();
    co_return *race->outcome;
}

}  // namespace velder::proxy
