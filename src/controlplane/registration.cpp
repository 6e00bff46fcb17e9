#include "controlplane/registration.hpp"

#include <string_view>
#include <utility>

#include "controlplane/registration_state.hpp"
#include "logging/log.hpp"
#include "runtime/time.hpp"

namespace velder::controlplane {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTaskTarget = "korvel_velder";

// `timings` is by reference: run_registration owns them and co_awaits this at once.
asio::awaitable<void> wait(const RegistrationTimings& timings, std::chrono::nanoseconds delay) {
    if (timings.sleep) {
        co_await timings.sleep(delay);
    } else {
        co_await runtime::sleep_for(delay);
    }
}

// No token or no usable tenant yet: wait 1, 2, 4, 4, ... s. The backoff is
// never reset, as there is only one success. `timings` is by reference (the
// backoff advances in the caller's own): run_registration co_awaits this at once.
asio::awaitable<void> wait_for_next_cycle(RegistrationTimings& timings, std::string error) {
    VELDER_LOG_ERROR(kTaskTarget, "Registration failed. Will attempt to register again. Error {}", error);
    co_await wait(timings, timings.outer_backoff.current.to_chrono());
    types::next_backoff_delay(timings.outer_backoff);
}

}  // namespace

std::string registration_url(const Tenancy& tenancy) { return api_url(tenancy) + "/api/agents"; }

asio::awaitable<void> run_registration(RegistrationTaskContext context) {
    auto& timings = context.timings;
    Tenancy tenancy;
    for (;;) {
        // Every attempt takes the current token, so a token that expires
        // while the api host is down is refreshed before the next attempt.
        const TokenProvider provider = context.token_provider;
        auto token = co_await provider.current_token();
        if (!token) {
            co_await wait_for_next_cycle(timings, token.error().message());
            continue;
        }
        auto from_issuer = tenancy_from_issuer(token->claims().iss);
        if (!from_issuer) {
            co_await wait_for_next_cycle(timings, from_issuer.error());
            continue;
        }
        tenancy = std::move(*from_issuer);

        auto attempt =
            co_await context.registrant->register_velder(registration_url(tenancy), std::move(*token),
                                                         timings.request_timeout);
        if (attempt) break;
        VELDER_LOG_WARN(kRegistrationTarget, "Failed to register the Velder: {}", attempt.error());
        co_await wait(timings, timings.retry_delay);
        VELDER_LOG_INFO(kRegistrationTarget, "Retrying Velder registration");
    }

    VELDER_LOG_INFO(kRegistrationTarget, "Agent registered with tenant {}", tenancy.tenant);
    {
        auto stored = std::make_shared<const Tenancy>(tenancy);
        auto state = co_await control_plane_state().lock();
        state->tenancy = std::move(stored);
    }
    set_registered_flag();

    std::string endpoint;
    {
        auto state = co_await control_plane_state().lock();
        endpoint = ec_url(*state->tenancy);
    }
    auto provider_copy = std::make_shared<const TokenProvider>(context.token_provider);
    co_await context.command_queue_starter->start_command_queue(endpoint, context.control_plane_client,
                                                                std::move(provider_copy));

    // Start-up keeps a receiver for the whole run, so the send finds one.
    (void)context.registration_sender.send(Registered{});
}

}  // namespace velder::controlplane
