#include "controlplane/command_channel.hpp"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

#include "controlplane/connection_status.hpp"
#include "controlplane/registration_state.hpp"
#include "json/utf8.hpp"
#include "logging/log.hpp"
#include "runtime/time.hpp"
#include "base/error_chain.hpp"
#include "types/options_store.hpp"

namespace velder::controlplane {

namespace asio = boost::asio;

namespace {
constexpr const char* kCommandsTarget = "korvel_controlplane::commands";
constexpr const char* kConnectionTarget = "korvel_controlplane::connection";

std::shared_ptr<grpc::CallCredentials> bearer_layer(std::shared_ptr<const TokenProvider> provider) {
    auto source = [provider]() -> asio::awaitable<tl::expected<std::string, std::string>> {
        VELDER_LOG_DEBUG(kConnectionTarget, "Injecting bearer token into ZarvController headers");
        if (!provider) co_return tl::make_unexpected(std::string("The agent is not registered."));
        auto token = co_await provider->current_token();
        if (!token) co_return tl::make_unexpected(token.error().display());
        co_return token->access_token();
    };
    return std::make_shared<grpc::BearerCredentials>(std::move(source));
}

}  // namespace

BearerTokenService::BearerTokenService(grpc::Channel channel, std::shared_ptr<const TokenProvider> provider)
    : channel_(std::move(channel)), provider_(std::move(provider)), credentials_(bearer_layer(provider_)) {}

CommandChannelOptions command_channel_options_from_args() {
    CommandChannelOptions o;
    if (auto args = types::global_args()) o.root_store_filepath = args->root_store_filepath;
    return o;
}

tl::expected<grpc::ChannelSettings, std::string> command_channel_settings(std::string_view url,
                                                                          const CommandChannelOptions& options) {
    grpc::ChannelSettings s;
    s.endpoint = std::string(url);
    s.use_system_roots = options.use_system_roots;
    s.connect_timeout = options.connect_timeout;
    s.connect_address = options.connect_address;
    if (options.root_store_filepath) {
        const std::string& path = *options.root_store_filepath;
        std::ifstream in(path, std::ios::binary);
        if (!in) return tl::make_unexpected("Error reading key at " + path);
        std::ostringstream buffer;
        buffer << in.rdbuf();
        if (in.bad()) return tl::make_unexpected("Could not read " + path);
        std::string pem = buffer.str();
        if (!json::is_valid_utf8(pem)) return tl::make_unexpected("Could not read " + path);
        s.extra_root_pems.push_back(std::move(pem));
    }
    return s;
}

asio::awaitable<tl::expected<std::shared_ptr<BearerTokenService>, std::string>> connect_control_plane_channel(
    std::string url, std::shared_ptr<const TokenProvider> provider, CommandChannelOptions options) {
    auto settings = command_channel_settings(url, options);
    if (!settings) co_return tl::make_unexpected(std::move(settings.error()));
    auto channel = co_await grpc::Channel::connect(std::move(*settings));
    if (!channel)
        co_return tl::make_unexpected("Failed to connect to " + url + ": " + base::format_error_chain(channel.error()));
    auto service = std::make_shared<BearerTokenService>(std::move(*channel), std::move(provider));
    set_status_connected();
    co_await store_command_channel(service);
    co_return service;
}

asio::awaitable<std::shared_ptr<BearerTokenService>> connect_with_retry(std::string url,
                                                                         std::shared_ptr<const TokenProvider> provider,
                                                                         CommandChannelOptionsSource options,
                                                                         std::chrono::milliseconds retry_delay) {
    for (;;) {
        VELDER_LOG_INFO(kCommandsTarget, "Attempt connecting to Korvel Cloud.");
        set_status_connecting();
        auto attempt_options = options ? options() : command_channel_options_from_args();
        auto service = co_await connect_control_plane_channel(url, provider, std::move(attempt_options));
        if (service) {
            VELDER_LOG_INFO(kCommandsTarget, "Connected to Korvel Cloud.");
            set_status_connected();
            co_await store_command_channel(*service);
            co_return std::move(*service);
        }
        set_status_disconnected();
        VELDER_LOG_ERROR(kCommandsTarget, "{}", service.error());
        co_await runtime::sleep_for(retry_delay);
    }
}

tl::expected<std::string, std::string> load_pem_certificate(const std::string& path) {
    // stdio rather than a stream: its errno tells what went wrong.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!file) return tl::make_unexpected(std::generic_category().message(errno));
    std::string content;
    char chunk[8192];
    for (;;) {
        const std::size_t n = std::fread(chunk, 1, sizeof chunk, file.get());
        const int read_error = std::ferror(file.get()) ? errno : 0;
        if (read_error != 0) {
            return tl::make_unexpected("Failed to read file: " + std::generic_category().message(read_error));
        }
        content.append(chunk, n);
        if (n < sizeof chunk) break;
    }
    return content;
}

asio::awaitable<void> store_command_channel(std::shared_ptr<BearerTokenService> service) {
    auto state = co_await control_plane_state().lock();
    state->command_channel = std::move(service);
}

asio::awaitable<std::shared_ptr<BearerTokenService>> stored_command_channel() {
    auto state = co_await control_plane_state().lock();
    co_return state->command_channel;
}

}  // namespace velder::controlplane
