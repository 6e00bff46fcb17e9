#pragma once
// The authenticated command channel: one HTTP/2 connection over TLS to the
// tenant's command host, and the bearer layer that puts the current access
// token on every call. The connection loop publishes it in the command
// channel slot of control_plane_state(), where the command layer copies it
// out for each call.
//
//   auto service = co_await connect_with_retry(ec_url, provider);  // logs, status writes, retries every 1 s
//   grpc::ZarvCommanderClient client(service->channel(), service->credentials());
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "controlplane/token_store.hpp"
#include "grpc/call_credentials.hpp"
#include "grpc/channel.hpp"

namespace velder::controlplane {

class BearerTokenService {
public:
    BearerTokenService(grpc::Channel channel, std::shared_ptr<const TokenProvider> provider);

    const grpc::Channel& channel() const noexcept { return channel_; }
    const std::shared_ptr<const TokenProvider>& provider() const noexcept { return provider_; }
    // The bearer layer: "authorization: Bearer <token>" from current_token()
    // on every call; its failure text ("The agent is not registered.", ...)
    // ends the call with status Unknown before anything is sent.
    const std::shared_ptr<grpc::CallCredentials>& credentials() const noexcept { return credentials_; }

private:
    grpc::Channel channel_;
    std::shared_ptr<const TokenProvider> provider_;
    std::shared_ptr<grpc::CallCredentials> credentials_;
};

// What a connection attempt needs besides the URL.
struct CommandChannelOptions {
    // A PEM file whose certificates are trusted besides the system roots.
    std::optional<std::string> root_store_filepath;
    bool use_system_roots = true;
    // Connect here instead of resolving the URL's host (tests on loopback).
    std::optional<std::string> connect_address;
    std::chrono::milliseconds connect_timeout{30'000};
};

// root_store_filepath from the process-wide options, read at each call.
CommandChannelOptions command_channel_options_from_args();

// The channel settings of one attempt; the trust file is read here, so an
// unreadable file fails this attempt ("Error reading key at <path>" /
// "Could not read <path>") and the next attempt reads it again.
tl::expected<grpc::ChannelSettings, std::string> command_channel_settings(std::string_view url,
                                                                          const CommandChannelOptions& options);

// One attempt: connect (TCP, TLS, HTTP/2), wrap with the bearer layer, set
// the status connected and publish the service. Fails with "Failed to connect
// to <url>: <error>".
boost::asio::awaitable<tl::expected<std::shared_ptr<BearerTokenService>, std::string>> connect_control_plane_channel(
    std::string url, std::shared_ptr<const TokenProvider> provider, CommandChannelOptions options);

// Attempts until one succeeds, `retry_delay` apart; never fails. `options`
// gives the options of each attempt (default: command_channel_options_from_args).
using CommandChannelOptionsSource = std::function<CommandChannelOptions()>;
boost::asio::awaitable<std::shared_ptr<BearerTokenService>> connect_with_retry(
    std::string url, std::shared_ptr<const TokenProvider> provider, CommandChannelOptionsSource options = {},
    std::chrono::milliseconds retry_delay = std::chrono::seconds(1));

// The content of a PEM file, unparsed: the client that trusts it parses it
// when it is built. An open failure gives the operating system's text ("No
// such file or directory"); a read failure "Failed to read file: <text>".
tl::expected<std::string, std::string> load_pem_certificate(const std::string& path);

// Replaces the command channel slot's content; calls running on the old
// service keep their copies.
boost::asio::awaitable<void> store_command_channel(std::shared_ptr<BearerTokenService> service);

// A copy of the slot's content; null while it is empty.
boost::asio::awaitable<std::shared_ptr<BearerTokenService>> stored_command_channel();

}  // namespace velder::controlplane
