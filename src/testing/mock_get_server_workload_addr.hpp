#pragma once
// The double of the responding-server address seam.
#include <optional>

#include "net/ip.hpp"
#include "proxy/protocols/http/filters/server_workload_addr_settr.hpp"
#include "testing/mock.hpp"

namespace velder::testing {

class MockGetServerWorkloadAddr final : public proxy::GetServerWorkloadAddr {
    VELDER_MOCK(MockGetServerWorkloadAddr)
    VELDER_MOCK_METHOD(get_server_workload_addr, (const proxy::WorkloadMessage&), std::optional<net::SocketAddress>)
};

}  // namespace velder::testing
