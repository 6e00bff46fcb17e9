#pragma once
// The agent body: start-up in its fixed order, then the final wait.
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "app/agent_error.hpp"
#include "app/command_queue_starting.hpp"
#include "app/fair_select.hpp"
#include "app/host_resolver.hpp"
#include "app/shutdown_handler_strategy.hpp"
#include "controlplane/registration.hpp"
#include "controlplane/token_fetcher.hpp"
#include "logging/level.hpp"
#include "platform/service_control.hpp"
#include "platform/service_control_manager.hpp"
#include "types/options.hpp"
#include "types/options_store.hpp"

namespace velder::app {

// What start-up reaches outside the process; the production values by
// default, doubles in tests.
struct AgentSeams {
    platform::ServiceControlManager* scm = &platform::default_service_control_manager();
    // Turns the service-control registration into the shutdown handler's
    // locked strategy.
    std::function<SharedShutdownStrategy(platform::ServiceControlRegistration, platform::ServiceControlManager&)>
        shutdown_strategy;  // empty: new_service_control_state
    std::shared_ptr<CommandQueueStarting> command_queue_starting = std::make_shared<CommandQueueStarter>();
    // The bodies of the token-refresh and registration tasks; empty: the
    // production ones (run_token_refresh every 2880 s, run_registration).
    // A body must take what it needs by value: it outlives the seams.
    std::function<boost::asio::awaitable<void>(controlplane::TokenFetcher)> token_refresh;
    std::function<boost::asio::awaitable<void>(controlplane::RegistrationTaskContext)> registration;
    StartPicker pick = random_start;
    // Builds steering's DNS resolver; empty: make_ares_resolver.
    std::function<tl::expected<std::shared_ptr<HostResolver>, std::string>()> host_resolver;
};

// The logger's level filter for the `log_level` option.
logging::Level logging_level(types::LogLevel level) noexcept;

// Whether a URL of the control plane (`mostrin_url`, `tenant_ca_cert_url`)
// is reached in clear over the network: scheme http and a host that is not
// loopback.
bool url_in_clear(const net::Url& url);

// The whole body, as the service entry runs it: stores the options parsed
// by the process entry in the process-wide cell (a second store stops the
// process), initialises logging at `log_level`, then run_started_agent with
// the production seams.
boost::asio::awaitable<AgentResult> run_agent(types::VelderExternalArgs parsed);

// Start-up from the user agent on, then the final wait. `options` is the
// handle the body holds for its whole life.
// (No default arguments on coroutines: every caller says what it wants.)
boost::asio::awaitable<AgentResult> run_started_agent(types::VelderArgsHandle options, AgentSeams seams);

}  // namespace velder::app
