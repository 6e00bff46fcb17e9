#include "app/agent.hpp"
#include "app/protocol_listeners.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>

#include "app/agent_channels.hpp"
#include "app/ares_resolver.hpp"
#include "app/build_info.hpp"
#include "app/diagnostics.hpp"
#include "app/metrics_collector.hpp"
#include "app/final_wait.hpp"
#include "app/held_lines.hpp"
#include "app/policy_purge.hpp"
#include "app/service_control_state.hpp"
#include "app/service_server.hpp"
#include "app/shutdown_handler.hpp"
#include "app/steering.hpp"
#include "controlplane/control_plane_client.hpp"
#include "controlplane/pause_detection.hpp"
#include "controlplane/registrant.hpp"
#include "controlplane/tenant_root_ca.hpp"
#include "controlplane/token_refresh.hpp"
#include "controlplane/token_store.hpp"
#include "logging/log.hpp"
#include "logging/logger.hpp"
#include "metrics/metrics_server.hpp"
#include "platform/descriptor_limit.hpp"
#include "platform/environment.hpp"
#include "proxy/connections/connection_port_map.hpp"
#include "proxy/events/event_queue.hpp"
#include "proxy/events/event_reporting.hpp"
#include "proxy/protocols/http/h2_serving.hpp"
#include "proxy/protocols/http/http_protocol_handler.hpp"
#include "proxy/tls/root_store.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/notify.hpp"
#include "runtime/task.hpp"
#include "base/user_agent.hpp"

namespace velder::app {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kTarget = "korvel_velder";

// Every connection and listener takes a descriptor: the soft limit a
// service manager starts the process with would stop the agent long before
// the hard limit does.
void log_descriptor_limit() {
    auto limit = platform::raise_descriptor_limit();
    if (!limit) {
        VELDER_LOG_WARN(kTarget, "Could not raise the open-file limit: {}", limit.error());
    } else if (limit->after != limit->before) {
        VELDER_LOG_INFO(kTarget, "Open-file limit raised from {} to {}.", limit->before, limit->after);
    } else {
        VELDER_LOG_INFO(kTarget, "Open-file limit is {}.", limit->after);
    }
}

asio::awaitable<AgentResult> serve(asio::awaitable<ServiceServerResult> server) {
    ServiceServerResult r = co_await std::move(server);
    if (!r) co_return agent_error(std::move(r.error()));
    co_return AgentResult{};
}

// Steering completes only with its error, which ends the agent.
asio::awaitable<AgentResult> steer(asio::awaitable<std::string> steering) {
    std::string error = co_await std::move(steering);
    co_return agent_error(std::move(error));
}

// The service and metrics endpoints let a connection sit idle as long as
// the proxy port does.
http::EndpointLimits endpoint_limits(const types::VelderExternalArgs& options) {
    http::EndpointLimits limits;
    limits.idle = proxy::idle_limit(options.http_idle_timeout_secs);
    return limits;
}

asio::awaitable<AgentResult> serve_metrics_on(asio::ip::tcp::endpoint address, http::EndpointLimits limits) {
    auto served = co_await metrics::run_metrics_server(address, limits);
    if (!served) co_return agent_error(std::move(served.error()));
    co_return AgentResult{};
}

asio::awaitable<AgentResult> collect_metrics(bool disable_directive_cache) {
    co_await run_metrics_collector(disable_directive_cache);
    co_return AgentResult{};
}

bool is_loopback(const net::Host& host) {
    switch (host.kind()) {
        case net::HostKind::Ipv4: return net::is_loopback(host.ipv4_address());
        case net::HostKind::Ipv6: return net::is_loopback(host.ipv6_address());
        case net::HostKind::Domain: return host.name() == "localhost";
        case net::HostKind::Opaque: return false;
    }
    return false;
}

}  // namespace

bool url_in_clear(const net::Url& url) {
    if (url.scheme() != "http") return false;
    return !url.host() || !is_loopback(*url.host());
}

logging::Level logging_level(types::LogLevel level) noexcept {
    switch (level) {
        case types::LogLevel::Off: return logging::Level::off;
        case types::LogLevel::Trace: return logging::Level::trace;
        case types::LogLevel::Debug: return logging::Level::debug;
        case types::LogLevel::Info: return logging::Level::info;
        case types::LogLevel::Warn: return logging::Level::warn;
        case types::LogLevel::Error: return logging::Level::error;
    }
    return logging::Level::info;
}

asio::awaitable<AgentResult> run_agent(types::VelderExternalArgs parsed) {
    // The options were parsed by the process entry before the service
    // dispatcher started (help, version and bad options end the process there,
    // with nothing logged); storing them here keeps their place in the order.
    if (auto stored = types::global_args_cell().set(std::make_shared<const types::VelderExternalArgs>(std::move(parsed)));
        !stored) {
        // Cannot happen in a normal run: the body runs once per process.
        std::fprintf(stderr, "%s\n", stored.error().message().c_str());
        std::abort();
    }
    // Logging at the configured level, before anything logs.
    types::VelderArgsHandle options = types::global_args();
    logging::init_logging(logging_level(options->log_level));
    // The event queue's maximum and the proxy port map, set here rather than
    // in run_started_agent because both can be set once per process only. No
    // event exists and no listener runs before.
    if (auto set = proxy::set_event_queue_max_events(options->max_events); !set) {
        std::fprintf(stderr, "the event queue's maximum is already set\n");
        std::abort();
    }
    proxy::init_proxy_ports(options->http_server_port);
    // Named, not a temporary: GCC 12 destroys class temporaries in a co_await
    // expression twice.
    AgentSeams seams;
    co_return co_await run_started_agent(std::move(options), std::move(seams));
}

namespace {

// Before the body returns an error during start-up. Returning drops the
// termination sender, which the shutdown handler would take for a quit: it
// would flush, say "Terminating now." and report Stopped after a failed
// start; stop it first, so the service stays reported as Running. The event
// reporting task too: without flush senders it would log the closed channel
// as an error (taking the runtime down would end it anyway). `branches` is by
// reference: the caller owns them and co_awaits this at once.
asio::awaitable<void> stop_started_tasks(FinalWaitBranches& branches) {
    branches.shutdown_handler.abort();
    auto stopped = co_await branches.shutdown_handler.join();
    (void)stopped;
    if (branches.event_reporting.valid()) {
        branches.event_reporting.abort();
        auto reporting_stopped = co_await branches.event_reporting.join();
        (void)reporting_stopped;
    }
}

}  // namespace

asio::awaitable<AgentResult> run_started_agent(types::VelderArgsHandle options, AgentSeams seams) {
    const auto ex = co_await asio::this_coro::executor;

    // Every outbound request from here on carries "KorvelVelder/1.25.3544".
    std::string product_token(kProductToken);
    co_await base::set_shared_user_agent(std::move(product_token));

    // The crypto provider: OpenSSL 3 initialises itself on first use and has
    // no process default to install, so there is nothing to do here.

    // Diagnostic probes, detached; nothing happens without diagnostic_probe_urls.
    spawn_diagnostics(ex);

    // The tenant root CA: nothing when tenant_ca_cert_url is unset or empty;
    // otherwise one awaited attempt, then detached retries on failure. The
    // certificate becomes a trusted root of the token request: say so when
    // it travels in clear.
    if (options->tenant_ca_cert_url) {
        if (auto url = net::Url::parse(*options->tenant_ca_cert_url); url && url_in_clear(*url)) {
            VELDER_LOG_WARN(kTarget,
                            "tenant_ca_cert_url {} uses http with a host that is not loopback: the tenant root CA "
                            "can be replaced in transit.",
                            url->origin_text());
        }
    }
    auto tenant_ca = co_await controlplane::init_tenant_root_ca(ex, options->tenant_ca_cert_url);

    // The token fetcher. The bearer token goes to the token endpoint and,
    // later, to the tenant's hosts: say so when the Mostrin is reached in clear.
    if (url_in_clear(options->mostrin_url)) {
        VELDER_LOG_WARN(kTarget,
                        "mostrin_url {} uses http with a host that is not loopback: the access token will be sent "
                        "unencrypted.",
                        options->mostrin_url.origin_text());
    }
    auto fetcher = controlplane::with_trusted_issuer_domains(
        controlplane::new_token_fetcher(controlplane::token_endpoint_url(options->mostrin_url).href(), tenant_ca),
        options->trusted_issuer_domains);

    FinalWaitBranches branches;
    // The token refresh task.
    branches.token_refresh =
        runtime::spawn(ex, seams.token_refresh ? seams.token_refresh(fetcher)
                                               : controlplane::run_token_refresh(fetcher, controlplane::kTokenRefreshIntervalSecs));

    // The .env file's variables; it never changes an option: they were read before.
    platform::load_dotenv();

    // The start-up lines: version, deployment model, arguments.
    VELDER_LOG_INFO(kTarget, "Korvel Velder v{} starting.", kBuildVersion);
    VELDER_LOG_INFO(kTarget, "Korvel Velder deployment model: {}", types::debug_form(options->velder_deployment_model));
    types::log_startup_arguments(*options);
    log_descriptor_limit();

    // The channels between the shutdown handler, the event reporting and the
    // service endpoint.
    AgentChannels channels = make_agent_channels();

    // Registration with the service manager, which reports Running.
    auto registration = platform::register_service_control(*seams.scm);
    if (!registration) co_return agent_error(std::move(registration.error().text));

    // What a stop ends first: the listeners and connections of the workload.
    auto drain = std::make_shared<proxy::WorkloadDrain>();

    // A stop from the service manager is handled from here on.
    SharedShutdownStrategy state = seams.shutdown_strategy
                                       ? seams.shutdown_strategy(std::move(*registration), *seams.scm)
                                       : new_service_control_state(std::move(*registration), *seams.scm);
    // The stop follows its flush by the events sent.
    WorkloadStop stop{drain};
    stop.flush_progress = [] { return proxy::events_reported_total(); };
    branches.shutdown_handler = start_shutdown_handler(
        ex, std::move(state), types::TerminationStrategy::Immediate, std::move(channels.termination_rx),
        channels.flush_request_tx, std::move(channels.shutdown_completion_rx), seams.pick, std::move(stop));

    // The control-plane client every later task shares.
    std::shared_ptr<controlplane::ControlPlaneClient> client = controlplane::new_control_plane_client();

    // Pause (suspend/resume) detection.
    controlplane::start_pause_detection(ex);

    // The registration broadcast. The body keeps one receiver, unread, for
    // the whole run, so that the registration's send always finds one.
    std::pair<controlplane::RegistrationSender, controlplane::RegistrationReceiver> registration_channel =
        runtime::make_broadcast<controlplane::Registered>(1);
    // The protocol listeners, one task per protocol, each with its own
    // receiver subscribed before registration can send.
    branches.listeners =
        start_protocol_servers(ex, options, client, registration_channel.first, options->velder_listener_ip, drain);

    // The registration task.
    controlplane::TokenProvider token_provider = controlplane::new_token_provider(
        std::make_unique<controlplane::GlobalTokenStore>(), std::make_unique<controlplane::TokenFetcher>(fetcher));
    controlplane::RegistrationTaskContext registration_context{
        token_provider, client, std::make_shared<controlplane::HttpRegistrant>(std::string(build_commit_id())),
        seams.command_queue_starting, std::move(registration_channel.first)};
    branches.registration =
        runtime::spawn(ex, seams.registration ? seams.registration(std::move(registration_context))
                                              : controlplane::run_registration(std::move(registration_context)));

    // The directive-cache purge task.
    start_policy_purge_task(ex, options->disable_directive_cache);
    // Repeated failure lines held back get their counts written.
    start_held_lines_task(ex);

    // The first root-store load, then its refresh task. A load that fails
    // ends the body with its error (logged, exit status 1).
    auto roots = co_await proxy::update_root_store();
    if (!roots) {
        co_await stop_started_tasks(branches);
        co_return agent_error(std::move(roots.error()));
    }
    branches.root_store_refresh = runtime::spawn(ex, proxy::refresh_root_store());

    // The event reporting task; it ends only after answering the shutdown handler's flush.
    branches.event_reporting = proxy::start_event_reporting(ex, client, std::move(channels.flush_request_rx),
                                                            std::move(channels.shutdown_completion_tx),
                                                            std::move(channels.endpoint_completion_tx));

    // Steering: the notification is shared with the service endpoint's
    // /iptables/loaded. The resolver reads the system's configuration; when
    // it cannot, steering that has hosts to watch cannot work, so the agent
    // does not pretend it does. Without hosts nothing needs it.
    auto iptables_loaded = std::make_shared<runtime::Notify>();
    auto resolver = seams.host_resolver ? seams.host_resolver() : make_ares_resolver();
    if (!resolver && !options->steering_hosts.empty()) {
        co_await stop_started_tasks(branches);
        co_return agent_error(std::move(resolver.error()));
    }
    branches.steering = steer(run_steering(options->steering_hosts, steering_update_command(),
                                           resolver ? std::move(*resolver) : nullptr, iptables_loaded));

    // The service endpoint's listener; a bind failure ends the start-up.
    auto listener = bind_service_listener(ex, options->service_port);
    if (!listener) {
        co_await stop_started_tasks(branches);
        co_return agent_error(std::move(listener.error()));
    }

    // The service endpoint. It holds the termination sender for as long as it
    // runs, so the shutdown handler never sees that channel closed while the
    // agent runs.
    branches.service_server =
        serve(run_service_server(std::move(*listener), options, std::move(channels.termination_tx),
                                 std::move(iptables_loaded), std::move(channels.flush_request_tx),
                                 std::move(channels.endpoint_completion_rx), endpoint_limits(*options)));

    // Made now, so that its gauge shows before the first HTTP/2 connection.
    proxy::workload_h2_buffer_budget();
    // The metrics server: without metrics_enabled nothing listens, while the
    // metric set is still kept.
    if (options->metrics_enabled) {
        branches.metrics_server =
            serve_metrics_on(asio::ip::tcp::endpoint(asio::ip::address_v4::any(), options->metrics_port),
                             endpoint_limits(*options));
    } else {
        branches.metrics_server = pending_forever();
    }
    // The metrics collector never completes.
    branches.metrics_collector = collect_metrics(options->disable_directive_cache);

    // Runs until the first branch that ends the agent.
    co_return co_await final_wait(std::move(branches), std::move(seams.pick));
}

}  // namespace velder::app
