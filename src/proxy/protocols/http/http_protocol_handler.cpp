#include "proxy/protocols/http/http_protocol_handler.hpp"

#include <utility>

#include "base/share.hpp"
#include "logging/log.hpp"
#include "proxy/connections/base_context_ids.hpp"
#include "proxy/events/event_queue.hpp"
#include "proxy/protocols/http/connect_tunnel.hpp"
#include "proxy/protocols/http/http_serving.hpp"
#include "types/options_store.hpp"

namespace velder::proxy {

std::chrono::seconds idle_limit(std::uint64_t idle_secs) {
    // A limit too large for the clock's duration is as good as none.
    return std::chrono::seconds(std::min<std::uint64_t>(idle_secs, 100ULL * 365 * 24 * 3600));
}

namespace {

void log_idle_close(std::uint64_t idle_secs) {
    VELDER_LOG_WARN(kHttpServingLogTarget, "Closing persistent HTTP/1.1 connection after inactivity of {} seconds.",
                    idle_secs);
}

}  // namespace

std::shared_ptr<ServiceEnvironment> HttpProtocolHandler::connection_environment(
    net::SocketAddress client_addr, std::uint16_t proxy_port, runtime::Clock::time_point accepted_at) const {
    auto env = std::make_shared<ServiceEnvironment>();
    env->proxy_port = proxy_port;
    env->client_addr = client_addr;
    env->connection_id = random_uuid_v4();
    // Every request copies the client into its context: counted on the
    // connection's own block, not on the process-wide one.
    env->control_plane_client = base::share_counted_apart(control_plane_client_);
    env->directive_cache = directive_cache_;
    env->event_queue = event_queue();
    env->last_activity = std::make_shared<LastActivity>();
    env->last_activity->set(accepted_at);
    env->drain = drain_;
    env->proxy_mode = ProxyMode::Explicit;
    env->protocol = protocol_;
    env->connect_handling = new_connect_method_handling();
    env->upgrading_for = new_connection_upgrading;
    return env;
}

boost::asio::awaitable<void> HttpProtocolHandler::handle_connection(net::BoxedStream stream, net::SocketAddress client_addr,
                                                                    std::uint16_t proxy_port,
                                                                    runtime::Clock::time_point accepted_at) {
    co_await serve_http1_keepalive(connection_environment(client_addr, proxy_port, accepted_at), std::move(stream));
}

std::optional<runtime::Clock::duration> HttpProtocolHandler::silent_limit() const {
    // When watch_idle looks first at a connection that never began a
    // request: at once for a zero limit, else a second after the limit.
    const auto limit = idle_limit(types::global_args()->http_idle_timeout_secs);
    if (limit == std::chrono::seconds::zero()) return runtime::Clock::duration::zero();
    return limit + std::chrono::seconds(1);
}

boost::asio::awaitable<void> HttpProtocolHandler::handle_silent_connection(net::SocketAddress, std::uint16_t) {
    log_idle_close(types::global_args()->http_idle_timeout_secs);
    co_return;
}

boost::asio::awaitable<void> serve_http1_keepalive(std::shared_ptr<ServiceEnvironment> env, net::BoxedStream stream) {
    const auto idle_secs = types::global_args()->http_idle_timeout_secs;
    auto last_activity = env->last_activity;
    auto outcome = co_await serve_http1_until_idle(std::move(stream), std::move(env), std::move(last_activity),
                                                   idle_limit(idle_secs));
    if (outcome == ServeOutcome::IdleTimeout) log_idle_close(idle_secs);
}

}  // namespace velder::proxy
