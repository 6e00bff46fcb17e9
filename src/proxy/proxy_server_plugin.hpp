#pragma once
// A plug-in hook that sees the data of a proxied connection. Nothing in the
// agent implements or calls it yet; its test double is the only
// implementation, kept so that tests can stand in for a plug-in.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "proxy/resolution/server_workload_connection.hpp"

namespace velder::proxy {

// The bytes to pass on in place of those seen, or why the connection ends.
using PluginDataResult = tl::expected<std::vector<std::uint8_t>, std::string>;
using PluginConnectResult = tl::expected<void, std::string>;

class ProxyServerPlugin {
public:
    virtual ~ProxyServerPlugin() = default;

    // The data stay borrowed for as long as the returned awaitable lives.
    virtual boost::asio::awaitable<PluginDataResult> process_data_from_client_workload(
        std::span<const std::uint8_t> data) = 0;
    virtual boost::asio::awaitable<PluginDataResult> process_data_from_server_workload(
        std::span<const std::uint8_t> data) = 0;
    virtual boost::asio::awaitable<PluginConnectResult> on_client_connect() = 0;
    // A server connection the plug-in opens itself.
    virtual boost::asio::awaitable<ServerConnectResult> try_get_server_connection() = 0;
};

}  // namespace velder::proxy
