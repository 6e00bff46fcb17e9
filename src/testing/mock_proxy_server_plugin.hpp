#pragma once
// The double of the plug-in hook, its only implementation. The data print as
// lists of numbers: "MockProxyServerPlugin::process_data_from_client_workload([1, 2])".
#include <cstdint>
#include <span>

#include "proxy/proxy_server_plugin.hpp"
#include "testing/mock.hpp"

namespace velder::testing {

class MockProxyServerPlugin final : public proxy::ProxyServerPlugin {
    VELDER_MOCK(MockProxyServerPlugin)
    VELDER_MOCK_ASYNC(process_data_from_client_workload, (std::span<const std::uint8_t>), proxy::PluginDataResult)
    VELDER_MOCK_ASYNC(process_data_from_server_workload, (std::span<const std::uint8_t>), proxy::PluginDataResult)
    VELDER_MOCK_ASYNC(on_client_connect, (), proxy::PluginConnectResult)
    VELDER_MOCK_ASYNC(try_get_server_connection, (), proxy::ServerConnectResult)
};

}  // namespace velder::testing
