#pragma once
// How the registration task starts the command queue, once, after the first
// successful registration. Start-up provides the implementation (it owns
// the command-queue task); registration only needs this interface.
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace velder::controlplane {

class ControlPlaneClient;
struct TokenProvider;

class CommandQueueStarting {
public:
    virtual ~CommandQueueStarting() = default;

    // `endpoint`: the command service's URL (https, host tenant + ".ec." +
    // base domain); the implementation copies it before its first
    // suspension. `token_provider`: the caller's fresh copy of its token
    // provider, handed over. Starts the command-queue task, detached, and
    // completes at once; never fails.
    virtual boost::asio::awaitable<void> start_command_queue(std::string_view endpoint,
                                                             std::shared_ptr<ControlPlaneClient> client,
                                                             std::shared_ptr<const TokenProvider> token_provider) = 0;
};

}  // namespace velder::controlplane
