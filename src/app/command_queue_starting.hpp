#pragma once
// The production command-queue starter that registration calls once, after
// the first successful registration.
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "controlplane/command_queue_starting.hpp"

namespace velder::app {

// The interface lives with registration, its only caller.
using controlplane::CommandQueueStarting;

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
