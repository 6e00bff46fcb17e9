#pragma once
// The double of the server connection seam. ServerConnection holds a
// move-only stream: answer with will()/will_once() building a fresh result.
#include <cstdint>
#include <string>

#include "proxy/resolution/server_workload_connection.hpp"
#include "testing/mock.hpp"

namespace velder::testing {

class MockServerWorkloadConnecting final : public proxy::ServerWorkloadConnecting {
    VELDER_MOCK(MockServerWorkloadConnecting)
    VELDER_MOCK_ASYNC(try_connect_to_server, (std::string, std::uint64_t), proxy::ServerConnectResult)
};

}  // namespace velder::testing
