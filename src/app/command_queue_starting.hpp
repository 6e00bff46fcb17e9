#pragma once
// How the registration task starts the command queue, once, after the first
// successful registration.
//
// Header only, with the control-plane types declared ahead, so that the
// registration task can use the interface without linking this module.
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace velder::controlplane {
class ControlPlaneClient;
struct TokenProvider;
}  // namespace velder::controlplane

namespace velder::app {

class CommandQueueStarting {
public:
    virtual ~CommandQueueStarting() = default;

    // `endpoint`: the command service's URL (https, host tenant + ".ec." +
    // base domain); the implementation copies it. `token_provider`: the
    // caller's fresh copy of its token provider, handed over. Starts the
    // command-queue task, detached, and completes at once; never fails.
    virtual boost::asio::awaitable<void> start_command_queue(
        std::string_view endpoint, std::shared_ptr<controlplane::ControlPlaneClient> client,
        std::shared_ptr<const controlplane::TokenProvider> token_provider) = 0;
};

// The production starter; holds no state.
class CommandQueueStarter final : public CommandQueueStarting {
public:
    boost::asio::awaitable<void> start_command_queue(
        std::string_view endpoint, std::shared_ptr<controlplane::ControlPlaneClient> client,
        std::shared_ptr<const controlplane::TokenProvider> token_provider) override {
        // Seam: the command-queue task comes with the control-plane client.
        // It will copy `endpoint`, spawn
        // run_command_queue_task(endpoint, client, token_provider) detached and
        // complete without waiting for it.
        (void)endpoint;
        (void)client;
        (void)token_provider;
        co_return;
    }
};

}  // namespace velder::app
