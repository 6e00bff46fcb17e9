#pragma once
// The registration task: announces the agent to its tenant, then hands over
// to the command queue and the listeners. Runs until its first success and
// then ends; the agent never registers twice in one run.
//
//   auto [tx, rx] = runtime::make_broadcast<Registered>(1);   // start-up keeps rx
//   RegistrationTaskContext context{provider, client, registrant, starter, std::move(tx)};
//   auto task = runtime::spawn(ex, run_registration(std::move(context)));
//
// Each attempt takes the current token (refreshed when about to expire) and
// the tenancy of its issuer. Without a token, or with an issuer that names no
// usable tenant, it logs at error and waits 1, 2, 4, 4, ... s. A failed
// attempt is retried after 2 s. On success, in this order: the tenancy is
// stored, the registered flag is set, the command queue is started with the
// tenant's command host, and one Registered goes out on the broadcast.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "controlplane/command_queue_starting.hpp"
#include "controlplane/registrant.hpp"
#include "controlplane/tenancy.hpp"
#include "controlplane/token_store.hpp"
#include "runtime/broadcast.hpp"
#include "types/backoff.hpp"

namespace velder::controlplane {

class ControlPlaneClient;

// The (empty) message of the registration broadcast.
struct Registered {};
using RegistrationSender = runtime::BroadcastSender<Registered>;
using RegistrationReceiver = runtime::BroadcastReceiver<Registered>;

inline constexpr std::chrono::milliseconds kRegistrationRequestTimeout{5000};
inline constexpr std::chrono::seconds kRegistrationRetryDelay{2};

struct RegistrationTimings {
    // Waits while no token (or no usable tenant) is available; never reset.
    types::Backoff outer_backoff = types::Backoff::start(types::Delay::from_secs(1), types::Delay::from_secs(4), 2);
    std::chrono::nanoseconds retry_delay = kRegistrationRetryDelay;
    std::chrono::milliseconds request_timeout = kRegistrationRequestTimeout;
    // Empty: runtime::sleep_for. Tests put a recorder here.
    std::function<boost::asio::awaitable<void>(std::chrono::nanoseconds)> sleep;
};

struct RegistrationTaskContext {
    TokenProvider token_provider;
    // Not used here: handed on to the command queue.
    std::shared_ptr<ControlPlaneClient> control_plane_client;
    std::shared_ptr<Registrant> registrant;
    std::shared_ptr<CommandQueueStarting> command_queue_starter;
    RegistrationSender registration_sender;
    RegistrationTimings timings{};
};

// "https://" tenant ".api." base domain "/api/agents".
std::string registration_url(const Tenancy& tenancy);

// The task body; ends only after a successful registration.
boost::asio::awaitable<void> run_registration(RegistrationTaskContext context);

}  // namespace velder::controlplane
