#include "proxy/protocols/http/connect_tunnel.hpp"

#include <optional>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "controlplane/access_event.hpp"
#include "directive/directive_request.hpp"
#include "logging/line_throttle.hpp"
#include "logging/log.hpp"
#include "proxy/connections/base_context_events.hpp"
#include "proxy/connections/base_context_ids.hpp"
#include "proxy/resolution/directive_resolution.hpp"
#include "proxy/protocols/tcp/passthrough.hpp"
#include "proxy/protocols/protocol_error_context.hpp"
#include "proxy/protocols/http/http_protocol_handler.hpp"
#include "proxy/protocols/http/http_serving.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "types/options_store.hpp"

namespace velder::proxy {
namespace {

namespace asio = boost::asio;

// A tunnel that fails, fails for every tunnel like it (a control plane or a
// server that is down, a workload's bad handshake): one line per kind a
// second, with the count.
logging::RepeatedLines& failure_lines() {
    static logging::RepeatedLines lines;
    return lines;
}

// The CONNECT target's host as the CONNECT check read it (empty when it does
// not read, which that check never lets through).
std::string host_of(std::string_view authority) {
    auto target = connect_target(authority);
    return target ? std::move(target->first) : std::string();
}

// `in` and `directive` are by reference: the tunnel's task owns both and co_awaits this at once.
asio::awaitable<void> report_failed_decryption(const TunnelInputs& in, std::uint16_t proxy_port,
                                               std::string target_host,
                                               const directive::VelderDirective& directive, std::string cause) {
    VELDER_LOG_SPACED(failure_lines(), logging::Level::error, kConnectLogTarget, "Failed to decrypt stream. " + cause,
                      "Failed to decrypt stream. Error {}", cause);
    BaseContext context = new_protocol_error_context(in.client_addr, proxy_port, target_host, directive,
                                                     controlplane::OutcomeResult::Error, "Failed to decrypt, " + cause);
    auto event = build_event_context(context, event_timestamp(), std::nullopt, context.severity, {}, std::nullopt);
    std::string text = controlplane::access_event_text(std::move(event));
    VELDER_LOG_SPACED(failure_lines(), logging::Level::info, "korvel_proxy::protocols::errors", "Event to log",
                      "Event to log: {}", text);
    co_await in.event_queue->queue_event(std::move(text));
}

// What a decrypting tunnel needs once the workload's handshake begins. On
// the heap, so that the frames waiting for the workload's first bytes stay
// small (a frame keeps room for all of its locals while it waits).
struct DecryptingTunnel {
    TunnelInputs in;
    std::uint16_t proxy_port = 0;
    std::string target_host;
    directive::DirectiveRequest request;
    directive::VelderDirective directive;
    TlsDecryptionKeyPair pair;
};

// Resolves the target's directive. A tunnel the directive does not decrypt
// is passed through here, to its end; a decrypting one whose key pair cannot
// be had is reported here. Else what decrypting it needs.
asio::awaitable<std::unique_ptr<DecryptingTunnel>> prepare_tunnel(TunnelInputs in) {
    const std::uint16_t proxy_port = types::global_args()->http_server_port;
    const std::string target_host = host_of(in.target_authority);
    if (target_host.empty()) {
        VELDER_LOG_SPACED(failure_lines(), logging::Level::error, kConnectLogTarget, "Invalid CONNECT target",
                          "Invalid CONNECT target: {}", in.target_authority);
        co_return nullptr;
    }
    auto request = directive::new_directive_request(in.client_addr, target_host, in.target_port, "TCP", proxy_port);
    VELDER_LOG_INFO(kConnectLogTarget, "Directive request: {}", directive::directive_request_to_json(request));
    auto resolved = co_await resolve_directive_for_target(request, in.control_plane_client, in.directive_cache);

    const bool decrypt = resolved && resolved->client_workload && resolved->client_workload->tls;
    if (!decrypt) {
        constexpr const char* kPassthrough =
            "HTTP message requested connection upgrade, but the directive (if present) does not require "
            "TLS decryption. Using TCP passthrough over the HTTP tunnel.";
        // Without a directive (the control plane unreachable, say) every
        // tunnel comes here: spaced out like the failure.
        if (resolved) {
            VELDER_LOG_WARN(kConnectLogTarget, "{}", kPassthrough);
        } else {
            failure_lines().write(logging::Level::warn, kConnectLogTarget, kPassthrough);
        }
        TcpPassthroughInputs pass;
        pass.stream = std::move(in.stream);
        pass.directive_outcome = std::move(resolved);
        pass.target_host = target_host;
        pass.target_port = in.target_port;
        pass.client_address = in.client_addr;
        pass.proxy_port = proxy_port;
        pass.control_plane_client = in.control_plane_client;
        pass.server_connector = in.server_connector;
        pass.name_resolver = in.name_resolver;
        pass.event_queue = in.event_queue;
        co_await run_tcp_passthrough(std::move(pass));
        co_return nullptr;
    }

    auto pair = co_await get_or_create_key_pair(in.key_pair_cache, target_host, in.control_plane_client, request,
                                                in.cert_refresh_threshold);
    if (!pair) {
        // Without a certificate the workload cannot be served at all; say
        // why, and report it like a failed handshake.
        const std::string cause = error_text(pair.error());
        VELDER_LOG_SPACED(failure_lines(), logging::Level::error, kConnectLogTarget, "Cannot obtain a key pair",
                          "Cannot obtain a key pair for {}: {}", target_host, cause);
        co_await report_failed_decryption(in, proxy_port, target_host, *resolved, cause);
        co_return nullptr;
    }
    auto tunnel = std::make_unique<DecryptingTunnel>();
    tunnel->in = std::move(in);
    tunnel->proxy_port = proxy_port;
    tunnel->target_host = target_host;
    tunnel->request = std::move(request);
    tunnel->directive = std::move(*resolved);
    tunnel->pair = std::move(*pair);
    co_return tunnel;
}

// Answers the workload's handshake, then serves what it sends as HTTP.
asio::awaitable<void> serve_decrypting_tunnel(std::unique_ptr<DecryptingTunnel> t) {
    // The workload's handshake gets as long as an idle connection would.
    const auto deadline = runtime::Clock::now() + idle_limit(types::global_args()->http_idle_timeout_secs);
    // A chain or key that cannot serve is reported at once, as when the
    // handshake began at once.
    if (auto usable = t->in.decryption->check_identity(t->pair.cert_chain, t->pair.private_key); !usable) {
        co_await report_failed_decryption(t->in, t->proxy_port, t->target_host, t->directive,
                                          usable.error().display());
        co_return;
    }
    // Nothing of TLS is set up before the workload's first bytes: a tunnel
    // that stays idle holds no TLS session and no record buffers.
    const bool readable = co_await t->in.stream->wait_readable(deadline);
    co_await runtime::throw_if_cancelled();  // an aborted tunnel just ends
    if (!readable) {
        co_await report_failed_decryption(t->in, t->proxy_port, t->target_host, t->directive, "TLS handshake timed out");
        co_return;
    }
    auto decrypting = t->in.decryption->try_decrypt_stream(std::move(t->in.stream), t->pair.cert_chain,
                                                           t->pair.private_key);
    auto decrypted = co_await runtime::until(std::move(decrypting), runtime::sleep_until(deadline));
    if (!decrypted || !*decrypted) {
        const std::string cause = decrypted ? decrypted->error().display() : std::string("TLS handshake timed out");
        co_await report_failed_decryption(t->in, t->proxy_port, t->target_host, t->directive, cause);
        co_return;
    }

    auto env = std::make_shared<ServiceEnvironment>();
    env->proxy_port = t->proxy_port;
    env->client_addr = t->in.client_addr;
    env->connection_id = random_uuid_v4();
    env->control_plane_client = t->in.control_plane_client;
    env->directive_cache = t->in.directive_cache;
    env->event_queue = t->in.event_queue;
    env->last_activity = std::make_shared<LastActivity>();
    env->drain = t->in.drain;
    env->tunnel_authority = t->in.target_authority;
    env->tunnel_directive_request = std::move(t->request);
    env->tunnel_directive = std::make_shared<const directive::VelderDirective>(std::move(t->directive));
    env->proxy_mode = t->in.proxy_mode;
    env->connect_handling = new_connect_method_handling();
    t.reset();
    co_await serve_http1_keepalive(std::move(env), std::move(**decrypted));
}

}  // namespace

asio::awaitable<void> handle_tunneled_connection(TunnelInputs in) {
    auto tunnel = co_await prepare_tunnel(std::move(in));
    if (tunnel) co_await serve_decrypting_tunnel(std::move(tunnel));
}

asio::awaitable<void> run_connect_tunnel(std::shared_ptr<PendingUpgrade> upgrade, TunnelRequest request,
                                         ProxyMode proxy_mode, std::shared_ptr<ServiceEnvironment> env) {
    auto ex = co_await asio::this_coro::executor;
    auto key_pairs = init_key_pair_cache(ex);
    auto stream = co_await upgrade->wait();
    upgrade.reset();  // the tunnel outlives the hand-over
    if (!stream) {
        VELDER_LOG_SPACED(failure_lines(), logging::Level::error, kConnectLogTarget,
                          "Transition to tunneled connection failed: " + stream.error(),
                          "Transition to tunneled connection failed: {}", stream.error());
        co_return;
    }
    TunnelInputs in;
    in.stream = std::move(*stream);
    in.cert_refresh_threshold = types::global_args()->cert_refresh_threshold;
    in.key_pair_cache = std::move(key_pairs);
    in.target_authority = std::move(request.target_authority);
    in.client_addr = request.client_addr;
    in.target_port = request.target_port;
    in.control_plane_client = env->control_plane_client;
    in.directive_cache = env->directive_cache;
    in.server_connector = new_server_workload_connecting();
    in.name_resolver = new_dns_forward_lookup();
    in.event_queue = env->event_queue;
    in.decryption = std::make_shared<TlsDecryptor>();
    in.proxy_mode = proxy_mode;
    in.drain = env->drain;
    env.reset();
    co_await handle_tunneled_connection(std::move(in));
}

namespace {

using DrainSlot = std::shared_ptr<std::optional<WorkloadDrain::Member>>;

// The tunnel stays in the drain for as long as its frame lives.
asio::awaitable<void> in_drain_while(DrainSlot slot, asio::awaitable<void> tunnel) {
    (void)slot;
    co_await std::move(tunnel);
}

class TunnelTaskUpgrading final : public ConnectionUpgrading {
public:
    TunnelTaskUpgrading(asio::any_io_executor ex, std::shared_ptr<PendingUpgrade> upgrade,
                        std::shared_ptr<ServiceEnvironment> env)
        : ex_(std::move(ex)), upgrade_(std::move(upgrade)), env_(std::move(env)) {}

    void upgrade_on(http::RequestHead, TunnelRequest target, ProxyMode proxy_mode) override {
        // Spawned from the connection's task, on its strand: the tunnel's use
        // of the stream never overlaps the connection's. (A strand nested in
        // the connection's, as before, took every resumption of the tunnel
        // through both, each with its lock and an allocated executor.)
        auto slot = std::make_shared<std::optional<WorkloadDrain::Member>>();
        auto drain = env_->drain;
        auto task = runtime::spawn_on_strand_of(
            ex_, in_drain_while(slot, run_connect_tunnel(upgrade_, std::move(target), proxy_mode, env_)));
        // A tunnel carries whatever its workload sends for as long as it
        // likes: a stop lets it run through the drain time, then ends it.
        auto joined = join_drain(drain, [task](DrainPhase phase) {
            if (phase == DrainPhase::ended) task.abort();
        });
        if (joined.phase == DrainPhase::ended) task.abort();
        *slot = std::move(joined.member);
    }

private:
    asio::any_io_executor ex_;
    std::shared_ptr<PendingUpgrade> upgrade_;
    std::shared_ptr<ServiceEnvironment> env_;
};

}  // namespace

std::shared_ptr<ConnectionUpgrading> new_connection_upgrading(asio::any_io_executor ex,
                                                              std::shared_ptr<PendingUpgrade> upgrade,
                                                              std::shared_ptr<ServiceEnvironment> env) {
    return std::make_shared<TunnelTaskUpgrading>(std::move(ex), std::move(upgrade), std::move(env));
}

}  // namespace velder::proxy
