#include "app/agent.hpp"

// GCC 12 takes Asio's coroutine frame allocator for a mismatched new/delete pair.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "app/agent_channels.hpp"
#include "app/build_info.hpp"
#include "app/final_wait.hpp"
#include "app/flush_answerer.hpp"
#include "app/policy_purge.hpp"
#include "app/service_control_state.hpp"
#include "app/service_server.hpp"
#include "app/shutdown_handler.hpp"
#include "logging/log.hpp"
#include "logging/logger.hpp"
#include "platform/environment.hpp"
#include "runtime/notify.hpp"
#include "types/user_agent.hpp"

namespace velder::app {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kTarget = "korvel_velder";

asio::awaitable<AgentResult> serve(asio::awaitable<ServiceServerResult> server) {
    ServiceServerResult r = co_await std::move(server);
    if (!r) co_return agent_error(std::move(r.error()));
    co_return AgentResult{};
}

}  // namespace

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
    // 1. The options were parsed by the process entry before the service
    // dispatcher started (help, version and bad options end the process there,
    // with nothing logged); storing them here keeps their place in the order.
    if (auto stored = types::global_args_cell().set(std::make_shared<const types::VelderExternalArgs>(std::move(parsed)));
        !stored) {
        // Cannot happen in a normal run: the body runs once per process.
        std::fprintf(stderr, "%s\n", stored.error().message().c_str());
        std::abort();
    }
    // 2.
    types::VelderArgsHandle options = types::global_args();
    logging::init_logging(logging_level(options->log_level));
    // Named, not a temporary: GCC 12 destroys class temporaries in a co_await
    // expression twice.
    AgentSeams seams;
    co_return co_await run_started_agent(std::move(options), std::move(seams));
}

asio::awaitable<AgentResult> run_started_agent(types::VelderArgsHandle options, AgentSeams seams) {
    const auto ex = co_await asio::this_coro::executor;

    // 3-4. Every outbound request from here on carries "KorvelVelder/1.25.3544".
    std::string product_token(kProductToken);
    co_await types::set_shared_user_agent(std::move(product_token));

    // 5. The crypto provider: OpenSSL 3 initialises itself on first use and has
    // no process default to install, so there is nothing to do here.

    // 6. Seam: spawn_diagnostics (diagnostic probes).
    // 7. Seam: the tenant root CA fetch when tenant_ca_cert_url is set and not
    //    empty (one awaited attempt, then detached retries on failure).
    // 8. Seam: the token fetcher for mostrin_url + "/api/token" with the
    //    trusted issuer domains.
    // 9. Seam: the token refresh task (every 2880 s); its branch of the final
    //    wait never completes until then.

    // 10. Never changes an option: they were read before.
    platform::load_dotenv();

    // 11. Seam: the event queue's maximum (max_events) and the proxy port map
    //     (http_server_port) come with the proxy.

    // 12.
    VELDER_LOG_INFO(kTarget, "Korvel Velder v{} starting.", kBuildVersion);
    VELDER_LOG_INFO(kTarget, "Korvel Velder deployment model: {}", types::debug_form(options->velder_deployment_model));
    types::log_startup_arguments(*options);

    // 13.
    AgentChannels channels = make_agent_channels();

    // 14. Reports Running.
    auto registration = platform::register_service_control(*seams.scm);
    if (!registration) co_return agent_error(std::move(registration.error().text));

    // 15. A stop from the service manager is handled from here on.
    SharedShutdownStrategy state = seams.shutdown_strategy
                                       ? seams.shutdown_strategy(std::move(*registration), *seams.scm)
                                       : new_service_control_state(std::move(*registration), *seams.scm);
    FinalWaitBranches branches;
    branches.shutdown_handler =
        start_shutdown_handler(ex, std::move(state), types::TerminationStrategy::Immediate,
                               std::move(channels.termination_rx), channels.flush_request_tx,
                               std::move(channels.shutdown_completion_rx), seams.pick);

    // 16. Seam: the control-plane client.
    // 17. Seam: pause detection.
    // 18-19. Seam: the registration broadcast (capacity 1, the body keeping
    //     one unread receiver) and the protocol listeners, one task per
    //     protocol, into branches.listeners. Until then the set is empty and
    //     its branch goes off at once.
    // 20. Seam: the registration task, spawned with the token provider, the
    //     registrant, seams.command_queue_starting and the broadcast sender,
    //     into branches.registration.
    (void)seams.command_queue_starting;

    // 21.
    start_policy_purge_task(ex, options->disable_directive_cache);

    // 22. Seam: the first root-store load and its refresh task
    //     (branches.root_store_refresh).

    // 23. Stand-in for the event reporting task: answers each flush request.
    branches.event_reporting =
        start_flush_answerer(ex, std::move(channels.flush_request_rx), std::move(channels.shutdown_completion_tx),
                             std::move(channels.endpoint_completion_tx));

    // 24. Steering: the notification is shared with the service endpoint's
    //     /iptables/loaded. Seam: run_steering over steering_hosts; until
    //     then the branch never completes, as it does without hosts.
    auto iptables_loaded = std::make_shared<runtime::Notify>();
    branches.steering = pending_forever();

    // 25.
    auto listener = bind_service_listener(ex, options->service_port);
    if (!listener) {
        // Returning drops the termination sender, which the shutdown handler
        // would take for a quit: it would flush, say "Terminating now." and
        // report Stopped after a failed start. Stop it first; the service
        // stays reported as Running.
        branches.shutdown_handler.abort();
        auto stopped = co_await branches.shutdown_handler.join();
        (void)stopped;
        co_return agent_error(std::move(listener.error()));
    }

    // 26. Holds the termination sender for as long as it runs, so the
    //     shutdown handler never sees that channel closed while the agent runs.
    branches.service_server =
        serve(run_service_server(std::move(*listener), options, std::move(channels.termination_tx),
                                 std::move(iptables_loaded), std::move(channels.flush_request_tx),
                                 std::move(channels.endpoint_completion_rx)));

    // 27. Seam: the metrics server on 0.0.0.0:metrics_port when
    //     metrics_enabled. 28. Seam: the metrics collector.
    branches.metrics_server = pending_forever();
    branches.metrics_collector = pending_forever();

    // 29.
    co_return co_await final_wait(std::move(branches), std::move(seams.pick));
}

}  // namespace velder::app
